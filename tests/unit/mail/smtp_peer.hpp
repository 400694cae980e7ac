/*
 * Runs a Python SMTP server as a child process for one test and gives that test its port, its
 * event log and the mails it stored. Settings go down to the child in environment variables; the
 * answers come back as files in a temporary directory, which the accessors read afresh on each
 * call. The certificates are made once per test process with the openssl command and shared by the
 * peers. Two helpers take a stored mail apart, one by decoding its base64 body, the other by
 * running a second Python script over it.
 */
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// A real SMTP server (Debian's python3-aiosmtpd) on 127.0.0.1, started per
// test on a port it picks itself, and a certificate authority made with the
// openssl command for it.
namespace velmora::mail::test {

using namespace std::chrono_literals;

using velmora::test::readFile;

// The command goes through the shell, so an argument with spaces needs its own quotes, as the
// -subj values have. Output is discarded, which leaves the command line as the only detail in the
// exception.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A throw-away certificate authority and server certificates it signed: one
// for 127.0.0.1 ("loopback") and one for another host name ("other"); and
// one for 127.0.0.1 signed by a second authority that nobody trusts
// ("stranger").
class TestCa {
 public:
  // Built on the first call, with thread-safe initialisation. If the constructor throws, nothing
  // is kept and the next call tries again.
  static const TestCa& get() {
    static const TestCa ca;
    return ca;
  }
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile(const std::string& name) const { return dir_.file(name + ".pem"); }
  std::string keyFile(const std::string& name) const { return dir_.file(name + ".key"); }

 private:
  // The authorities come first because issue() signs with the .key and .pem files they leave in
  // the directory.
  TestCa() {
    // -nodes writes the keys unencrypted, so openssl never stops to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + dir_.file("ca.key") + " -out " + caFile() +
        " -days 2 -subj '/CN=Velmora Mail Test CA'");
    // This authority's certificate is not what caFile() returns, so a client that trusts only
    // caFile() finds no chain for "stranger", although its address matches.
    run("openssl req -x509 " + ec + " -keyout " + dir_.file("stranger-ca.key") + " -out " +
        dir_.file("stranger-ca.pem") + " -days 2 -subj '/CN=Unknown Mail CA'");
    issue("loopback", "subjectAltName=IP:127.0.0.1");
    issue("other", "subjectAltName=DNS:other.example");
    issue("stranger", "subjectAltName=IP:127.0.0.1", "stranger-ca");
  }
  // Writes the extensions, makes a key with a signing request, then signs that request. Both name
  // and ca are file stems in the directory: issue("other", ...) leaves other.key and other.pem,
  // signed by ca.pem.
  void issue(const std::string& name, const std::string& san, const std::string& ca = "ca") {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_.file(name + ".ext"))
        << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req " + std::string("-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes") +
        " -keyout " + keyFile(name) + " -out " + dir_.file(name + ".csr") + " -subj '/CN=" + name +
        "'");
    // The subject alternative name enters the certificate here through -extfile; the request
    // carries only the common name, which is just the file stem.
    run("openssl x509 -req -in " + dir_.file(name + ".csr") + " -CA " + dir_.file(ca + ".pem") +
        " -CAkey " + dir_.file(ca + ".key") + " -CAcreateserial -days 2 -out " + certFile(name) + " -extfile " +
        dir_.file(name + ".ext"));
  }
  velmora::test::TempDir dir_;
};

// The six-digit code of a sign-in mail as the server received it: the body
// is base64 in lines.
inline std::string codeInMail(const std::string& mail) {
  const auto bodyAt = mail.find("\r\n\r\n");
  std::string b64;
  // Without a blank line after the headers, substr starts at the end of the mail and gives an
  // empty body, so the result is an empty string and not an exception.
  for (char c : mail.substr(bodyAt == std::string::npos ? mail.size() : bodyAt + 4)) {
    if (c != '\r' && c != '\n') {
      b64.push_back(c);
    }
  }
  std::string body;
  base64Decode(b64, body);
  std::smatch m;
  // Takes the first six digits in a row, so a body with 1234567 would give 123456. The match
  // points into body, so m.str() has to copy before body goes away.
  return std::regex_search(body, m, std::regex("[0-9]{6}")) ? m.str() : std::string();
}

inline const char* kPeerUser = "velmora-mailer";
// The colon, the space and the at sign must reach the server unchanged; a client that split the
// credentials at one of them would fail to sign in.
inline const char* kPeerPassword = "pa:ss word@1";

// An aggregate, so a test names only the fields it sets, in declaration order. The values go to
// the script as they are; nothing here checks them.
struct PeerConfig {
  std::string mode;               // tls, starttls, plain, silent
  std::string quit = "answer";    // answer, close, hang
  std::string cert = "loopback";  // loopback, other, stranger
  bool smtputf8 = false;          // whether SMTPUTF8 is offered
  std::string refuse{};           // "", sender, recipient, data
};

inline std::string peerScript() {
#ifdef VELMORA_SOURCE_DIR
  return std::string(VELMORA_SOURCE_DIR) + "/tests/unit/mail/smtp_peer.py";
#else
  // __FILE__ is the path the compiler was given. If that is relative, the result depends on the
  // working directory of the test.
  return (std::filesystem::path(__FILE__).parent_path() / "smtp_peer.py").string();
#endif
}

// A received mail as Python's email package reads it: the "key=value" lines
// of check_mail.py.
inline std::map<std::string, std::string> parsedMail(const std::string& file) {
  const std::string script = std::filesystem::path(peerScript()).parent_path() / "check_mail.py";
  std::map<std::string, std::string> out;
  // The file name stands in single quotes for the shell, so it may hold spaces but no single
  // quote.
  FILE* p = ::popen(("/usr/bin/python3 " + script + " '" + file + "'").c_str(), "r");
  if (p == nullptr) {
    throw std::runtime_error("cannot run " + script);
  }
  std::string text;
  char buf[4096];
  // Reads to the end before pclose(), which waits for the script; a script still writing into a
  // full pipe could not finish.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    text.append(buf, n);
  }
  if (::pclose(p) != 0) {
    throw std::runtime_error("check_mail.py failed on " + file);
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so "body=a=b" gives the key "body" and the value "a=b". A
    // line without one is dropped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

class SmtpPeer {
 public:
  explicit SmtpPeer(const PeerConfig& cfg) {
    // A private executable copy, so the check-out's file mode does not matter.
    const std::string script = dir_.file("peer.py");
    std::filesystem::copy_file(peerScript(), script);
    ::chmod(script.c_str(), 0700);
    // The first caller in the process waits here while openssl makes the certificates.
    const TestCa& ca = TestCa::get();
    child_ = std::make_unique<velmora::test::ChildProcess>(
        script,
        std::map<std::string, std::string>{{"PEER_DIR", dir_.path()},
                                           {"PEER_MODE", cfg.mode},
                                           {"PEER_QUIT", cfg.quit},
                                           {"PEER_CERT", ca.certFile(cfg.cert)},
                                           {"PEER_KEY", ca.keyFile(cfg.cert)},
                                           {"PEER_USER", kPeerUser},
                                           {"PEER_PASSWORD", kPeerPassword},
                                           {"PEER_SMTPUTF8", cfg.smtputf8 ? "1" : "0"},
                                           {"PEER_REFUSE", cfg.refuse}},
        dir_.file("peer.err"));
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The port file is the sign that the server is ready. It is read once, as soon as it exists,
    // so it must appear with its content complete.
    while (!std::filesystem::exists(dir_.file("port"))) {
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("SMTP peer did not start: " + readFile(dir_.file("peer.err")));
      }
      std::this_thread::sleep_for(10ms);
    }
    port_ = readFile(dir_.file("port"));
  }

  std::string address() const { return "127.0.0.1:" + port_; }

  // A log that does not exist yet gives an empty list, since getline fails at once on a stream
  // that did not open.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::ifstream f(dir_.file("events.log"));
    for (std::string line; std::getline(f, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  bool hasEvent(const std::string& prefix) const {
    // rfind with position 0 can match only at the start, so this is a prefix test and not a search
    // through the line.
    for (const auto& e : events()) {
      if (e.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  std::size_t countEvents(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : events()) {
      n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // Polls the event log until count events start with prefix.
  bool waitForEvents(const std::string& prefix, std::size_t count,
                     std::chrono::milliseconds timeout = 30s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The log is checked before the clock, so a count already reached succeeds even with a zero
    // timeout. More events than asked for also count as success.
    while (countEvents(prefix) < count) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string mail(const std::string& name) const { return readFile(dir_.file(name)); }
  std::string mailFile(const std::string& name) const { return dir_.file(name); }
  std::string log() const {
    std::string all;
    for (const auto& e : events()) {
      all += e + "\n";
    }
    return all + readFile(dir_.file("peer.err"));
  }

 private:
  // Declared before child_ and therefore destroyed after it: the directory the child works in
  // outlives the child's owner.
  velmora::test::TempDir dir_;
  std::unique_ptr<velmora::test::ChildProcess> child_;
  std::string port_;
};

}  // namespace velmora::mail::test
