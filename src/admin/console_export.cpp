// The accounting export route.
#include "admin/console.hpp"
#include "admin/json_io.hpp"

namespace velmora::admin {

boost::asio::awaitable<void> Console::exportAccounting(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  writeError(ex.response(), net::http::status::internal_server_error, "internal", "导出用量失败");
}

}  // namespace velmora::admin
