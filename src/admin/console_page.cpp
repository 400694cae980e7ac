// The embedded admin page files and its icon.
#include <string_view>

#include "admin/console.hpp"

namespace velmora::admin {

namespace {

// Built into the binary, so the page always matches the routes it calls.
constexpr std::string_view kIndexHtml =
#include "admin/index_html.inc"
    ;
constexpr std::string_view kAppJs =
#include "admin/app_js.inc"
    ;
constexpr std::string_view kStyleCss =
#include "admin/style_css.inc"
    ;
// The tab icon; declared by the page, so the browser asks for nothing else.
constexpr std::string_view kFaviconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
    R"(<rect width="32" height="32" rx="7" fill="#1f5fbf"/>)"
    R"(<path d="M21.5 11a7 7 0 1 0 0 10" fill="none" stroke="#fff" stroke-width="3.5")"
    R"( stroke-linecap="round"/></svg>)";

struct PageFile {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};

constexpr PageFile kPageFiles[] = {
    {"/", "text/html; charset=utf-8", kIndexHtml},
    {"/app.js", "text/javascript; charset=utf-8", kAppJs},
    {"/style.css", "text/css; charset=utf-8", kStyleCss},
    {"/favicon.svg", "image/svg+xml", kFaviconSvg},
};

}  // namespace

boost::asio::awaitable<void> Console::page(net::Exchange& ex) {
  const std::string_view target = ex.request().target();
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& file : kPageFiles) {
    if (file.path == path) {
      net::setBody(ex.response(), net::http::status::ok, std::string(file.contentType),
                   std::string(file.body));
      co_return;
    }
  }
  net::setBody(ex.response(), net::http::status::not_found, "text/plain; charset=utf-8",
               "404 page not found\n");
}

}  // namespace velmora::admin
