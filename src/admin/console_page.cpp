// The embedded admin page files.
#include "admin/console.hpp"
#include "admin/json_io.hpp"

namespace velmora::admin {

boost::asio::awaitable<void> Console::page(net::Exchange& ex) {
  writeError(ex.response(), net::http::status::not_found, "not_found", "not found");
  co_return;
}

}  // namespace velmora::admin
