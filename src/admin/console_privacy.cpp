// The privacy routes: the state of deletion protection and an on-demand
// retention cleanup.
#include "admin/console.hpp"
#include "admin/json_io.hpp"
#include "net/offload.hpp"

namespace velmora::admin {

namespace {

using net::http::status;

}  // namespace

boost::asio::awaitable<void> Console::privacyStatus(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  // Starts as an error, so a console without a status callback falls through to the same 500
  // answer as a callback that failed.
  Result<store::PrivacyStatus> s = Error::make("privacy protection unavailable");
  if (privacy_.status) {
    const Ctx ctx = Ctx::background();
    s = co_await net::offload(blocking_, [&] { return privacy_.status(ctx); });
  }
  if (!s.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "读取数据管理状态失败");
    co_return;
  }
  net::JsonWriter w;
  writePrivacyStatus(w, s.value());
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Console::privacyCleanup(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  // Both callbacks are needed: status decides whether cleanup may run at all. An empty
  // std::function would throw when called, so this test comes first.
  if (!privacy_.status || !privacy_.cleanup) {
    writeError(ex.response(), status::conflict, "privacy_unavailable", "数据清理未启用");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  enum class Outcome { cleaned, unavailable, failed };
  // The check and the cleanup share one offloaded call, so no return to the coroutine lies between
  // them. The lambda yields only an Outcome, and the response is written after the await.
  const Outcome outcome = co_await net::offload(blocking_, [&] {
    auto s = privacy_.status(ctx);
    if (!s.ok() || !s.value().enabled || !s.value().journalReady) {
      return Outcome::unavailable;
    }
    // cleanup returns an error that tests true on failure, hence the order of the two results.
    return privacy_.cleanup(now_()) ? Outcome::failed : Outcome::cleaned;
  });
  if (outcome == Outcome::unavailable) {
    writeError(ex.response(), status::conflict, "privacy_unavailable", "数据清理未启用");
    co_return;
  }
  if (outcome == Outcome::failed) {
    writeError(ex.response(), status::internal_server_error, "internal", "清理失败，请检查运行状态");
    co_return;
  }
  writeJson(ex.response(), status::ok, R"({"cleaned":true})");
}

}  // namespace velmora::admin
