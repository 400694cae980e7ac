// Opening a connection: plain http:// only to this machine, so tokens never
// cross a network in the clear, and https:// only to a peer whose
// certificate proves the address asked for.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "client/connect.hpp"
#include "client/exit_status.hpp"
#include "client/transport.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace velmora::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ServiceUrl urlOf(const std::string& text) {
  auto url = parseServiceUrl(text);
  EXPECT_TRUE(url.ok()) << text << ": " << url.error().text();
  return url.value();
}

// A port on 127.0.0.1 that nothing listens on (for a moment).
unsigned short closedPort() {
  // Port 0 lets the system choose a free port. The acceptor closes on return, so a connection to
  // that port is refused unless another socket takes it in the meantime.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(ConnectPlain, OnlyLoopbackAddresses) {
  // This context is never run and nothing accepts. The system completes a TCP connection from the
  // listen queue by itself, which is enough for the rows that must connect, as long as the
  // acceptor stays alive through the loop.
  asio::io_context listening;
  tcp::acceptor acceptor(listening, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string open = std::to_string(acceptor.local_endpoint().port());
  const std::string closed = std::to_string(closedPort());
  struct Case {
    std::string url;
    const Error* want;  // nullptr: connected
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + open, nullptr},
      {"http://localhost:" + open, nullptr},
      // Loopback is all of 127/8 and ::1; these get as far as connecting.
      {"http://127.3.4.5:" + closed, &ErrNetwork},
      {"http://[::1]:" + closed, &ErrNetwork},
      {"http://[::ffff:127.0.0.1]:" + closed, &ErrNetwork},
      // Elsewhere is refused before any connection is tried.
      {"http://192.0.2.7:8787", &ErrPlainRemote},
      {"http://10.0.0.1:80", &ErrPlainRemote},
      {"http://[2001:db8::1]:8787", &ErrPlainRemote},
      {"http://[::ffff:192.0.2.7]:8787", &ErrPlainRemote},
      {"http://128.0.0.1:8787", &ErrPlainRemote},
  };
  for (const auto& c : cases) {
    Transport transport(urlOf(c.url), nullptr);
    // run drives the coroutine to its end and hands back its result, so the rows are tried one
    // after another.
    auto stream = transport.run(connectPlain(transport.io().get_executor(), transport.url()));
    if (c.want == nullptr) {
      EXPECT_TRUE(stream.ok()) << c.url << ": " << stream.error().text();
      continue;
    }
    ASSERT_FALSE(stream.ok()) << c.url;
    // The kind of error shows how far the attempt got: ErrNetwork means the address was allowed
    // and connecting failed, ErrPlainRemote that the address itself was refused.
    EXPECT_TRUE(stream.error().is(*c.want)) << c.url << ": " << stream.error().text();
  }
  EXPECT_EQ(exitStatusOf(ErrPlainRemote), ExitStatus::usage);
}

// Answers one TLS handshake on 127.0.0.1 with a certificate for the names.
class TlsPeer {
 public:
  // The acceptor listens as soon as it is constructed, so port() is valid before the context runs.
  // The spawned coroutine uses the members through this, so the peer must stay alive while the
  // context is being run.
  TlsPeer(asio::io_context& io, const test::TestPki& pki)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(pki.certPem));
    tls_.use_private_key(asio::buffer(pki.keyPem), asio::ssl::context::pem);
    asio::co_spawn(io, serveOne(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  // as_tuple returns errors as values instead of throwing them. Serves a single connection: the
  // acceptor is not asked again, and the stream closes when the coroutine ends.
  asio::awaitable<void> serveOne() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    // The result is dropped on purpose. In the refusing rows the client breaks off the handshake,
    // so a failure here is expected, and the test judges the client's side alone.
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::as_tuple(asio::use_awaitable));
  }

  tcp::acceptor acceptor_;
  asio::ssl::context tls_;
};

// The certificate has to pass two checks, a chain to the trusted authority and a match with the
// host asked for. The rows break one of them at a time.
TEST(ConnectTls, TheCertificateMustProveTheAddress) {
  test::TempDir dir;
  const test::TestPki forIp = test::makeTestPki({"127.0.0.1"});
  const test::TestPki forName = test::makeTestPki({"localhost"});
  const test::TestPki forOtherIp = test::makeTestPki({"127.0.0.2"});
  // Names the same address as forIp but comes from a separate call. Trusting its authority while
  // forIp is served leaves the issuer as the only thing that is wrong.
  const test::TestPki stranger = test::makeTestPki({"127.0.0.1"});
  struct Case {
    std::string name;
    // References to the sets made above, which therefore have to outlive the table.
    const test::TestPki& served;
    const test::TestPki& trusted;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"address in the certificate", forIp, forIp, "127.0.0.1", true},
      {"name in the certificate", forName, forName, "localhost", true},
      {"another address", forOtherIp, forOtherIp, "127.0.0.1", false},
      {"a name where an address is asked", forName, forName, "127.0.0.1", false},
      {"an address where a name is asked", forIp, forIp, "localhost", false},
      {"another authority", forIp, stranger, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const std::string ca = dir.file("ca.pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // makeTlsContext reads it. Truncating removes the authority of the previous row.
    std::ofstream(ca, std::ios::trunc) << c.trusted.caPem;
    auto tls = makeTlsContext(ca);
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    // The peer needs the transport's context before its port is known, so the transport starts
    // with an empty address and the real one goes straight to connectTls.
    Transport transport(ServiceUrl{}, nullptr);
    // Client and peer share one context, so the run that drives the client also drives the
    // server's half of the handshake. On a context of its own, which nothing runs, the peer would
    // never answer.
    TlsPeer peer(transport.io(), c.served);
    const ServiceUrl url = urlOf("https://" + c.host + ":" + std::to_string(peer.port()));
    auto stream = transport.run(connectTls(transport.io().get_executor(), *tls.value(), url));
    if (c.ok) {
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
      continue;
    }
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_TRUE(stream.error().is(ErrNetwork)) << c.name;
    // ErrNetwork also covers a refused connection. The text proves that the certificate was the
    // reason.
    EXPECT_NE(stream.error().text().find("certificate not valid"), std::string::npos)
        << c.name << ": " << stream.error().text();
  }
}

TEST(ConnectTls, ACaFileMustHoldACertificate) {
  test::TempDir dir;
  const test::TestPki pki = test::makeTestPki({"127.0.0.1"});
  struct Case {
    std::string name;
    std::string content;  // nothing written when empty
    bool ok;
  };
  // The key row is well-formed PEM that holds no certificate, so recognising the format is not
  // enough to accept a file.
  const Case cases[] = {
      {"ca", pki.caPem, true},
      {"missing", "", false},
      {"text", "these are no certificates\n", false},
      {"key", pki.keyPem, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name + ".pem");
    // Skipping the write leaves the path without a file, which is what the "missing" row tests; it
    // is not a row about an empty file.
    if (!c.content.empty()) {
      std::ofstream(path) << c.content;
    }
    auto tls = makeTlsContext(path);
    EXPECT_EQ(tls.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(tls.error().is(ErrCaFile)) << c.name;
      EXPECT_EQ(exitStatusOf(tls.error()), ExitStatus::failure);
      // The user has to learn which file was meant, so the path must survive into the printed
      // sentence.
      EXPECT_NE(describe(tls.error()).find(path), std::string::npos) << describe(tls.error());
    }
  }
  // Without an argument no CA file is involved, and making the context succeeds.
  EXPECT_TRUE(makeTlsContext().ok());
}

}  // namespace
}  // namespace velmora::client
