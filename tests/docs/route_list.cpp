// Prints the route tables of the client API and of the admin console as one
// JSON object, for the walk that holds docs/openapi.yaml to them:
// {"client":{"routes":[["GET","/healthz"],...]},"admin":{"routes":[...],"get_fallback":true}}
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <iostream>

#include "admin/console.hpp"
#include "api/server.hpp"
#include "engine/mock/mock_stream.hpp"
#include "store/store.hpp"

namespace {

using namespace velmora;

boost::json::object listed(const net::Router& router) {
  boost::json::array routes;
  for (const auto& [method, path] : router.routes()) {
    // The inner array is spelled out so that each route becomes a two-element array of method name
    // and path.
    routes.push_back(boost::json::array{std::string(net::http::to_string(method)), path});
  }
  // The fallback flag is written for either router, true or false, beside its routes.
  return {{"routes", std::move(routes)}, {"get_fallback", router.hasGetFallback()}};
}

}  // namespace

int main() {
  // The store lives in memory, so a run leaves no database behind. Failures go to standard error,
  // which keeps standard output to the JSON alone.
  auto store = store::Store::open(":memory:", store::PriceList{});
  if (!store.ok()) {
    std::cerr << store.error().text() << "\n";
    return 1;
  }
  boost::asio::thread_pool pool(1);
  engine::MockStreamFactory engine;
  auto server = api::Server::newLocalServer({.store = *store.value(), .engine = engine, .blocking = pool});
  auto console = admin::Console::create(
      {.store = *store.value(), .blocking = pool, .bootstrapToken = std::string(32, 't')});
  if (!server.ok() || !console.ok()) {
    std::cerr << "the client API or the console could not be built\n";
    return 1;
  }
  boost::json::object out{{"client", listed(server.value()->router())},
                          {"admin", listed(console.value()->router())}};
  std::cout << boost::json::serialize(out) << "\n";
  // Waits for work still queued on the pool while the server, the console and the store it may use
  // still exist.
  pool.join();
  return 0;
}
