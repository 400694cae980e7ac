#include "mail/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "mail/message.hpp"
#include "net/ip.hpp"
#include "net/mail_address.hpp"
#include "base/utf8.hpp"

namespace velmora::mail {

const Error ErrInvalidSMTPAddress = Error::make("invalid SMTP address or TLS mode");
const Error ErrInvalidSMTPSender = Error::make("invalid SMTP sender or credentials");
const Error ErrInvalidMessage = Error::make("invalid message");
const Error ErrNoStartTLS = Error::make("SMTP server does not support STARTTLS");

namespace {

using Clock = Ctx::Clock;

// How often the send loop looks at the caller's context between network events.
constexpr std::chrono::milliseconds kPollInterval{50};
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

// libcurl's description of a failure. It names the step and the server's
// reply code, never the credentials or the message.
Error curlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') {
    text.append(": ").append(detail);
  }
  return Error::make(std::move(text));
}

template <class T>
bool setopt(CURL* h, CURLoption opt, T value) {
  return curl_easy_setopt(h, opt, value) == CURLE_OK;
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
  // Nothing goes on the wire unless the recipient is one bare address without
  // a line break and the code is six ASCII digits.
  if (email.find_first_of("\r\n") != std::string::npos || !bareAddress(email) || !sixDigits(code)) {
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
  ex.message = codeMessage(from_, email, code);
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
      (options_.caFile.empty() || setopt(h, CURLOPT_CAINFO, options_.caFile.c_str())) &&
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
      setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (!ok) {
    return Error::make("libcurl refused an SMTP setting");
  }
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Error::make("libcurl could not start the send");
  }

  // Drive the exchange ourselves so that the end of the caller's context is
  // seen between network events, not only when libcurl reports progress.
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
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  // Removing an unfinished transfer drops its connection without QUIT.
  curl_multi_remove_handle(multi.get(), h);

  if (result == CURLE_OK) {
    // The server took the message; whatever happened at QUIT does not matter.
    return {};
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
  return curlError(*result, detail);
}

}  // namespace velmora::mail
