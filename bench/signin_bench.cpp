// Sign-ins (request-code, then verify-code with the returned dev_code) and
// GET /v1/me per second over loopback, from several keep-alive clients.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "engine/mock/mock_stream.hpp"
#include "bench_support.hpp"

namespace velmora::bench {

namespace {

constexpr int kClients = 8;

using Clock = std::chrono::steady_clock;

// Runs body(client, connection) in kClients threads until the time is up;
// body returns false on a failed request. Returns completed calls per second.
template <class Body>
double loadRate(unsigned short port, double seconds, Body body) {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> failed{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      HttpConn conn(port);
      std::int64_t n = 0;
      while (Clock::now() < until) {
        if (body(c, conn, n)) {
          ++n;
        } else {
          ++failed;
          break;
        }
      }
      done += n;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  if (failed > 0) {
    throw std::runtime_error("a request failed under load");
  }
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

bool signIn(HttpConn& conn, const std::string& email, std::string* token) {
  Reply code = conn.request("POST", "/v1/auth/request-code", R"({"email":")" + email + R"("})");
  if (code.status != 200) {
    return false;
  }
  Reply tokens = conn.request(
      "POST", "/v1/auth/verify-code",
      R"({"email":")" + email + R"(","code":")" + jsonValue(code.body, "dev_code") + R"("})");
  if (tokens.status != 200) {
    return false;
  }
  if (token != nullptr) {
    *token = jsonValue(tokens.body, "access_token");
  }
  return true;
}

}  // namespace

int runSignIn(Backend backend, double seconds) {
  const std::string name(backendName(backend));
  engine::MockStreamFactory engine;
  BenchServer server(backend, engine);
  const unsigned short port = server.port();

  // Every sign-in is a new address, so neither the cooldown nor an existing
  // account shortens the path.
  auto signInBody = [](std::string prefix) {
    return [prefix](int c, HttpConn& conn, std::int64_t n) {
      return signIn(conn, prefix + std::to_string(c) + "-" + std::to_string(n) + "@bench.example",
                    nullptr);
    };
  };
  loadRate(port, seconds / 10, signInBody("warm"));
  const double signIns = loadRate(port, seconds, signInBody("user"));
  note(name + ": sign-ins " + std::to_string(signIns) + "/s");

  std::vector<std::string> tokens(kClients);
  {
    HttpConn conn(port);
    for (int c = 0; c < kClients; ++c) {
      if (!signIn(conn, "me" + std::to_string(c) + "@bench.example", &tokens[c])) {
        throw std::runtime_error("sign-in for /v1/me failed");
      }
    }
  }
  auto meBody = [&tokens](int c, HttpConn& conn, std::int64_t) {
    return conn.request("GET", "/v1/me", {}, tokens[c]).status == 200;
  };
  loadRate(port, seconds / 10, meBody);
  const double me = loadRate(port, seconds, meBody);
  note(name + ": GET /v1/me " + std::to_string(me) + "/s");

  result("signin." + name, signIns);
  result("me." + name, me);
  return 0;
}

}  // namespace velmora::bench
