/*
 * Maps the probe's string to an HTTP answer: an empty one, or no probe, gives 200, while other
 * text becomes the reason in a 503.
 */
#include "net/readiness.hpp"

#include "net/json_answer.hpp"
#include "net/json_writer.hpp"
#include "net/offload.hpp"

namespace velmora::net {

boost::asio::awaitable<void> answerReadiness(Exchange& ex, boost::asio::thread_pool& blocking,
                                             const ReadinessProbe& probe,
                                             std::chrono::milliseconds timeout) {
  std::string reason;
  if (probe) {
    // The context is made on the pool thread, so time spent queued there does not use up the
    // timeout.
    reason = co_await offload(blocking, [&] { return probe(Ctx::withTimeout(timeout)); });
  }
  if (reason.empty()) {
    writeJson(ex.response(), http::status::ok, R"({"status":"ready"})");
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("status").string("not_ready").key("reason").string(reason).endObject();
  writeJson(ex.response(), http::status::service_unavailable, w.take());
}

}  // namespace velmora::net
