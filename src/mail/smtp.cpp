#include "mail/smtp.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "mail/failure.hpp"
#include "mail/message.hpp"
#include "net/ip.hpp"
#include "net/mail_address.hpp"
#include "base/utf8.hpp"

namespace velmora::mail {

const Error ErrInvalidSMTPAddress = Error::make("invalid SMTP address or TLS mode");
const Error ErrInvalidSMTPSender = Error::make("invalid SMTP sender or credentials");
const Error ErrInvalidMessage = Error::make("invalid message");
const Error ErrNoStartTLS = Error::make("SMTP server does not support STARTTLS");
const Error ErrCaFileUnreadable = Error::make("SMTP CA file missing or unreadable");
const Error ErrCaFileNoCertificate = Error::make("SMTP CA file holds no certificate");

namespace {

using Clock = Ctx::Clock;

// The name the client gives in EHLO: it reveals nothing about this host.
constexpr const char* kHeloName = "localhost";

// libcurl's process-wide set-up, done once before the first handle.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// One address, written exactly as its bare form: no display name, angle
// brackets, comments or surrounding blanks.
bool bareAddress(std::string_view text) {
  if (!validUtf8(text)) {
    return false;
  }
  const auto bare = net::parseMailAddress(text);
  return bare && *bare == text;
}

bool sixDigits(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host names and IP literals only, so that the host cannot change the meaning
// of the URL it is written into.
bool urlSafeHost(std::string_view host) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return std::all_of(host.begin(), host.end(), [v6](char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (v6) {
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    }
    return digit || lower || upper || c == '-' || c == '.' || c == '_';
  });
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The number of PEM certificates OpenSSL reads from the start of pem.
int pemCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return 0;
  }
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  return n;
}

// Upper-cased first word of a command or reply line.
std::string firstWord(std::string_view line) {
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\r' || c == '\n' || c == ':') {
      break;
    }
    word.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return word;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks for one send.
struct Exchange {
  const Ctx* ctx = nullptr;
  Clock::time_point deadline;
  std::string message;
  std::size_t sent = 0;
  // Why the exchange was cut short by us, if it was.
  Error stop;
  // The verb of the last command sent ("EHLO", "MAIL", "RCPT", "DATA", ...),
  // which names the step a refusal answered.
  std::string lastCommand;
  // Whether the reply to the latest EHLO offered SMTPUTF8.
  bool smtputf8Offered = false;
  // Whether the envelope holds a non-ASCII address.
  bool needsSmtputf8 = false;
  // Set when the send stopped before MAIL FROM for want of SMTPUTF8.
  bool smtputf8Missing = false;

  // Records and returns the reason to end the exchange now, if there is one.
  Error expired() {
    if (!stop) {
      if (auto err = ctx->check()) {
        stop = err;
      } else if (Clock::now() >= deadline) {
        stop = ErrDeadlineExceeded;
      }
    }
    return stop;
  }
};

std::size_t readMessage(char* buf, std::size_t size, std::size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t n = std::min(size * count, ex->message.size() - ex->sent);
  std::copy_n(ex->message.data() + ex->sent, n, buf);
  ex->sent += n;
  return n;
}

// libcurl calls this at least about once a second, also while it waits for
// an answer inside a blocking step such as QUIT.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->expired() ? 1 : 0;
}

// Follows the dialogue as libcurl reports it: only command verbs and the EHLO
// reply's extension names are looked at, so the login never leaves here.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::string_view line(data, size);
  // QUIT follows a refusal too; the step that failed is the one before it.
  if (type == CURLINFO_HEADER_OUT && firstWord(line) != "QUIT") {
    ex->lastCommand = firstWord(line);
    if (ex->lastCommand == "EHLO") {
      ex->smtputf8Offered = false;
    }
  } else if (type == CURLINFO_HEADER_IN && ex->lastCommand == "EHLO" && line.size() > 4 &&
             line.substr(0, 3) == "250") {
    if (firstWord(line.substr(4)) == "SMTPUTF8") {
      ex->smtputf8Offered = true;
    }
  }
  return 0;
}

// Runs once the connection is encrypted and logged in, before MAIL FROM: a
// server without SMTPUTF8 would mangle or misroute a non-ASCII address.
int onPrerequest(void* userp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->needsSmtputf8 && !ex->smtputf8Offered) {
    ex->smtputf8Missing = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Whether a refused certificate was refused only for the name it carries.
// libcurl checks the name itself once OpenSSL has accepted the chain, and
// then leaves X509_V_ERR_UNSPECIFIED (or nothing) as the verify result;
// every other result is OpenSSL's verdict on the chain.
bool nameMismatch(long verifyResult) {
  return verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED ||
         verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
         verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// The failure behind libcurl's result, as an error that failureOf
// recognises, carrying libcurl's own description.
Error classify(CURLcode code, const char* detail, long verifyResult, const Exchange& ex) {
  MailFailure f = MailFailure::connect;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      f = nameMismatch(verifyResult) ? MailFailure::certificateNameMismatch
                                     : MailFailure::certificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
      f = MailFailure::tlsHandshake;
      break;
    case CURLE_USE_SSL_FAILED:
      f = MailFailure::starttlsUnavailable;
      break;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      f = MailFailure::authFailed;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UPLOAD_FAILED:
      // libcurl answers a refused command with these; the step says which.
      if (ex.lastCommand == "AUTH") {
        f = MailFailure::authFailed;
      } else if (ex.lastCommand == "MAIL") {
        f = MailFailure::senderRefused;
      } else if (ex.lastCommand == "RCPT") {
        f = MailFailure::recipientRefused;
      } else if (ex.lastCommand == "DATA") {
        f = MailFailure::dataRefused;
      }
      break;
    default:
      break;
  }
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') {
    text.append(": ").append(detail);
  }
  return Error::wrap(text + ": ", failureError(f));
}

template <class T>
bool setopt(CURL* h, CURLoption opt, T value) {
  return curl_easy_setopt(h, opt, value) == CURLE_OK;
}

// The given certificates and nothing else: neither the built-in bundle nor
// the built-in certificate directory.
bool caBlobSet(CURL* h, const std::string& pem) {
  curl_blob blob{};
  blob.data = const_cast<char*>(pem.data());
  blob.len = pem.size();
  blob.flags = CURL_BLOB_COPY;
  return setopt(h, CURLOPT_CAINFO_BLOB, &blob) &&
         setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace

Result<std::unique_ptr<SMTP>> newSMTP(std::string address, std::string mode, std::string from,
                                      std::string username, std::string password,
                                      SMTPOptions options) {
  std::string host;
  std::string port;
  if (!net::splitHostPort(address, host, port) || host.empty() ||
      (mode != "tls" && mode != "starttls")) {
    return ErrInvalidSMTPAddress;
  }
  // libcurl takes the credentials as C strings; a NUL byte would silently cut
  // them, and AUTH PLAIN uses NUL as its separator.
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (!bareAddress(from) || username.empty() || password.empty() || hasNul(username) ||
      hasNul(password)) {
    return ErrInvalidSMTPSender;
  }
  std::unique_ptr<SMTP> s(new SMTP());
  s->address_ = std::move(address);
  s->host_ = std::move(host);
  s->port_ = std::move(port);
  s->mode_ = std::move(mode);
  s->from_ = std::move(from);
  s->username_ = std::move(username);
  s->password_ = std::move(password);
  if (!options.caFile.empty()) {
    struct stat st{};
    if (::stat(options.caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return ErrCaFileUnreadable;
    }
    std::ifstream in(options.caFile, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      return ErrCaFileUnreadable;
    }
    if (pemCertificates(pem) == 0) {
      return ErrCaFileNoCertificate;
    }
    s->caPem_ = std::move(pem);
  }
  s->options_ = std::move(options);
  return s;
}

Result<std::string> SMTP::serverUrl() const {
  const bool portOk =
      std::all_of(port_.begin(), port_.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!urlSafeHost(host_) || !portOk) {
    return Error::make("invalid SMTP server address");
  }
  std::string url = mode_ == "tls" ? "smtps://" : "smtp://";
  if (host_.find(':') != std::string::npos) {
    url.append("[").append(host_).append("]");
  } else {
    url.append(host_);
  }
  if (!port_.empty()) {
    url.append(":").append(port_);
  }
  // The URL's path is the name given in EHLO.
  url.append("/").append(kHeloName);
  return url;
}

Error SMTP::sendCode(const Ctx& ctx, const std::string& email, const std::string& code) {
  // Nothing goes on the wire unless the code is six ASCII digits.
  if (!sixDigits(code)) {
    return ErrInvalidMessage;
  }
  return send(ctx, email, [&](const MessageStamp& stamp) {
    return codeMessage(from_, email, code, stamp);
  });
}

Error SMTP::sendTestMessage(const Ctx& ctx, const std::string& email) {
  return send(ctx, email,
              [&](const MessageStamp& stamp) { return testMessage(from_, email, stamp); });
}

template <class BuildMessage>
Error SMTP::send(const Ctx& ctx, const std::string& email, const BuildMessage& message) {
  // Nothing goes on the wire unless the recipient is one bare address without
  // a line break.
  if (email.find_first_of("\r\n") != std::string::npos || !bareAddress(email)) {
    return ErrInvalidMessage;
  }
  if (auto err = ctx.check()) {
    return err;
  }
  auto url = serverUrl();
  if (!url.ok()) {
    return url.error();
  }
  if (!curlReady()) {
    return Error::make("libcurl could not be initialised");
  }

  Exchange ex;
  ex.ctx = &ctx;
  ex.deadline = Clock::now() + options_.timeout;
  auto stamp = stampMessage(from_, std::chrono::system_clock::now());
  if (!stamp.ok()) {
    return stamp.error();
  }
  ex.message = message(stamp.value());
  ex.needsSmtputf8 = !ascii(email) || !ascii(from_);
  if (ctx.deadline() && *ctx.deadline() < ex.deadline) {
    ex.deadline = *ctx.deadline();
  }
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(ex.deadline - Clock::now());
  if (remaining.count() <= 0) {
    return ErrDeadlineExceeded;
  }

  // Everything the handles point to is declared first, so it outlives them.
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string mailFrom = "<" + from_ + ">";
  std::unique_ptr<curl_slist, ListDeleter> rcpt(
      curl_slist_append(nullptr, ("<" + email + ">").c_str()));
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!rcpt || !multi || !easy) {
    return Error::make("libcurl could not create a handle");
  }
  CURL* h = easy.get();
  // Whole seconds, rounded up: bounds the wait for QUIT's answer, which runs
  // outside the transfer timeout.
  const long responseSeconds = static_cast<long>((remaining.count() + 999) / 1000);
  const bool ok =
      setopt(h, CURLOPT_URL, url->c_str()) && setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps") &&
      setopt(h, CURLOPT_ERRORBUFFER, detail) && setopt(h, CURLOPT_NOSIGNAL, 1L) &&
      // Never through a proxy named in the environment: only the configured server.
      setopt(h, CURLOPT_PROXY, "") &&
      // A connection of its own, closed (after QUIT) before the send returns.
      setopt(h, CURLOPT_FRESH_CONNECT, 1L) && setopt(h, CURLOPT_FORBID_REUSE, 1L) &&
      // Encrypted from the first byte (smtps) or upgraded with STARTTLS before
      // anything else, and refused otherwise.
      setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) &&
      setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
      setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) && setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
      (caPem_.empty() || caBlobSet(h, caPem_)) &&
      setopt(h, CURLOPT_USERNAME, username_.c_str()) &&
      setopt(h, CURLOPT_PASSWORD, password_.c_str()) &&
      setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN") &&
      setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str()) && setopt(h, CURLOPT_MAIL_RCPT, rcpt.get()) &&
      setopt(h, CURLOPT_UPLOAD, 1L) && setopt(h, CURLOPT_READFUNCTION, readMessage) &&
      setopt(h, CURLOPT_READDATA, &ex) &&
      setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())) &&
      setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count())) &&
      setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseSeconds) &&
      setopt(h, CURLOPT_NOPROGRESS, 0L) && setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) &&
      setopt(h, CURLOPT_XFERINFODATA, &ex) && setopt(h, CURLOPT_VERBOSE, 1L) &&
      setopt(h, CURLOPT_DEBUGFUNCTION, onDebug) && setopt(h, CURLOPT_DEBUGDATA, &ex) &&
      setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest) && setopt(h, CURLOPT_PREREQDATA, &ex);
  if (!ok) {
    return Error::make("libcurl refused an SMTP setting");
  }
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Error::make("libcurl could not start the send");
  }

  // Drive the exchange ourselves so that the end of the caller's context is
  // seen at once, not only when libcurl reports progress. Between network
  // events the thread sleeps in curl_multi_poll until libcurl's next timer or
  // the deadline; a cancel wakes it. A waiting send costs no CPU however long
  // the server keeps quiet.
  const Ctx::CancelHook wake = ctx.onCancel([m = multi.get()] { curl_multi_wakeup(m); });
  std::optional<CURLcode> result;
  Error failure;
  while (!result) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
      }
    }
    if (result) {
      break;
    }
    if (mc != CURLM_OK) {
      failure = Error::make(curl_multi_strerror(mc));
      break;
    }
    if (ex.expired()) {
      break;
    }
    // Rounded up, so that the wake-up comes at or after the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ex.deadline - Clock::now()).count();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(left, 1)),
                    nullptr);
  }
  // Removing an unfinished transfer drops its connection without QUIT.
  curl_multi_remove_handle(multi.get(), h);

  if (result == CURLE_OK) {
    // The server took the message; whatever happened at QUIT does not matter.
    return {};
  }
  if (ex.smtputf8Missing) {
    return Error::wrap("SMTP server does not offer SMTPUTF8: ",
                       failureError(MailFailure::smtputf8Unsupported));
  }
  if (ex.stop) {
    return ex.stop;
  }
  if (failure) {
    return failure;
  }
  if (!result) {
    return Error::make("SMTP exchange ended without a result");
  }
  if (*result == CURLE_OPERATION_TIMEDOUT) {
    return ErrDeadlineExceeded;
  }
  if (*result == CURLE_USE_SSL_FAILED && mode_ == "starttls" &&
      std::strstr(detail, "not supported") != nullptr) {
    return ErrNoStartTLS;
  }
  long verifyResult = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  return classify(*result, detail, verifyResult, ex);
}

}  // namespace velmora::mail
