#include "net/http_connection.hpp"

namespace velmora::net::detail {

namespace {

constexpr std::size_t kReadChunk = 4096;
// How long a closing connection keeps draining unread input, so that the
// peer gets our last answer instead of a reset.
constexpr auto kLingerTime = 500ms;
// Bounds writing an upgrade answer or refusal.
constexpr std::chrono::milliseconds kUpgradeTimeout = 5s;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Failures that only mean the peer went away or we closed the socket.
bool isNoise(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == beast::http::error::end_of_stream ||
         ec == beast::http::error::partial_message;
}

}  // namespace

bool ServerCore::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  if (shuttingDown) {
    return false;
  }
  conns.emplace(conn.get(), Tracked{conn});
  return true;
}

void ServerCore::untrack(Connection* conn) {
  std::lock_guard lock(mu);
  if (conns.erase(conn) > 0) {
    cv.notify_all();
  }
}

bool ServerCore::setActive(Connection* conn, bool active) {
  // Lock-free on the request path: shutdown claims idle connections with the
  // same compare-and-swap, so a connection is either claimed or serving.
  if (active) {
    int expected = Connection::kIdle;
    if (!conn->state_.compare_exchange_strong(expected, Connection::kActive)) {
      return false;
    }
    return !stopping.load();
  }
  conn->state_.store(Connection::kIdle);
  return !stopping.load();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) { co_await self->serve(); }

asio::awaitable<void> Connection::serve() {
  const auto& opts = core_->opts;
  // The first request's header must arrive within the header limit of the
  // accept; later ones get the idle limit to start and then the header limit.
  auto headerDeadline = Clock::now() + opts.headerTimeout;
  bool first = true;
  for (;;) {
    if (buffer_.size() == 0) {
      stream_.expires_at(first ? headerDeadline : Clock::now() + opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      buffer_.commit(n);
    }
    if (!first) {
      headerDeadline = Clock::now() + opts.headerTimeout;
    }
    first = false;
    if (!core_->setActive(this, true)) {
      break;
    }
    bool keepAlive = co_await serveRequest(headerDeadline);
    if (upgraded_) {
      // The WebSocket owns the socket now and the server has forgotten us.
      co_return;
    }
    if (!keepAlive || !core_->setActive(this, false)) {
      break;
    }
  }
  co_await lingeringClose();
  core_->untrack(this);
}

asio::awaitable<void> Connection::lingeringClose() {
  auto& socket = stream_.socket();
  if (!socket.is_open()) {
    co_return;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream_.expires_after(kLingerTime);
    char discard[kReadChunk];
    for (;;) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(discard),
                                                       asio::as_tuple(asio::use_awaitable));
      if (rec) {
        break;
      }
    }
  }
  stream_.close();
}

asio::awaitable<void> Connection::writeSimple(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  setHeaders(res.base(), core_->opts.headers);
  res.set(http::field::content_type, kPlainText);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  core_->http->answered(res.result_int());
  stream_.expires_after(core_->opts.idleTimeout);
  co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
}

namespace {

// Status line, fields, blank line and, when withBody, the body, as HTTP/1.x bytes.
void serializeResponse(const Response& res, bool withBody, std::string& out) {
  out.clear();
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  auto reason = res.reason();
  if (reason.empty()) {
    reason = http::obsolete_reason(res.result());
  }
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : res) {
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (withBody) {
    out.append(res.body());
  }
}

}  // namespace

namespace {

// A line of the head that starts with white space: a folded field value, or
// a field hidden between the request line and the first field. Either can
// be read differently by a proxy in front of us.
bool hasFoldedLine(std::string_view head) {
  for (auto pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();
       pos = head.find('\n', pos + 1)) {
    if (head[pos + 1] == ' ' || head[pos + 1] == '\t') {
      return true;
    }
  }
  return false;
}

// The refusal of a request whose Transfer-Encoding leaves the end of its body
// in doubt, or nothing when the framing is sound. Only chunked, applied once
// and last, delimits a request body; the parser already refuses it together
// with Content-Length. Without this, a request with another coding would be
// read as bodiless and its body served as the next request.
std::optional<http::status> transferEncodingRefusal(const http::request_header<>& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) {
    return std::nullopt;
  }
  if (header.version() < 11) {
    return http::status::bad_request;
  }
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      auto begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) {
        continue;
      }
      coding = coding.substr(begin, coding.find_last_not_of(" \t") - begin + 1);
      codings.push_back(coding);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
    return http::status::bad_request;
  }
  codings.pop_back();
  for (auto coding : codings) {
    if (beast::iequals(coding, "chunked")) {
      return http::status::bad_request;
    }
  }
  // Framed soundly, but compressed in a way no handler would undo.
  if (!codings.empty()) {
    return http::status::not_implemented;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<bool> Connection::serveRequest(Clock::time_point headerDeadline) {
  const auto& opts = core_->opts;
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
  // The body limit is the route's, applied when the body is read.
  parser.body_limit(boost::none);
  parser.eager(false);

  // A head that has already arrived whole is parsed on the spot; only an
  // incomplete one waits for more under the header deadline. It is parsed
  // only once whole, so that it can first be checked as sent.
  error_code ec;
  std::size_t headEnd = 0;
  std::size_t searched = 0;  // where the search for the head's end resumes
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    auto end = data.find("\r\n\r\n", searched);
    if (end != std::string_view::npos) {
      headEnd = end + 4;
      break;
    }
    if (data.size() >= opts.headerLimit) {
      ec = http::error::header_limit;
      break;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    stream_.expires_at(headerDeadline);
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                                     asio::as_tuple(asio::use_awaitable));
    if (rec) {
      ec = rec;
      break;
    }
    buffer_.commit(n);
  }
  std::string_view head;
  if (!ec) {
    head = std::string_view(static_cast<const char*>(buffer_.data().data()), headEnd);
    std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::need_more && parser.is_header_done()) {
      ec = {};
    }
    if (!ec && (used != headEnd || !parser.is_header_done())) {
      ec = http::error::bad_value;
    }
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await writeSimple(http::status::request_header_fields_too_large,
                           "431 Request Header Fields Too Large");
    } else if (!isNoise(ec)) {
      co_await writeSimple(http::status::bad_request, "400 Bad Request");
    }
    co_return false;
  }
  bool folded = hasFoldedLine(head);
  buffer_.consume(headEnd);
  if (folded) {
    co_await writeSimple(http::status::bad_request, "400 Bad Request: folded header line");
    co_return false;
  }

  const auto& header = parser.get();
  if (header.version() >= 11 && header.count(http::field::host) != 1) {
    co_await writeSimple(http::status::bad_request,
                         "400 Bad Request: missing required Host header");
    co_return false;
  }
  if (auto refusal = transferEncodingRefusal(header)) {
    co_await writeSimple(*refusal, *refusal == http::status::not_implemented
                                       ? "501 Not Implemented: unsupported transfer coding"
                                       : "400 Bad Request: invalid Transfer-Encoding");
    co_return false;
  }

  ConnectionExchange ex(*this, parser, remote_, local_, opts.headers);
  bool failed = false;
  try {
    co_await core_->handler(ex);
  } catch (const std::exception&) {
    // A handler bug must not take the process down; the client sees a 500.
    failed = true;
  }
  if (ex.taken) {
    co_return !upgraded_ && !refusedUpgrade_;
  }
  switch (ex.bodyState()) {
    case ConnectionExchange::Body::failed:
      co_return false;
    case ConnectionExchange::Body::malformed:
      co_await writeSimple(http::status::bad_request, "400 Bad Request");
      co_return false;
    default:
      break;
  }

  const Request& req = parser.get();
  Response& res = ex.response();
  if (failed) {
    res = Response{};
    setHeaders(res.base(), opts.headers);
    setBody(res, http::status::internal_server_error, kPlainText, "Internal Server Error\n");
  }
  // Only a connection whose request was read to its end can carry another.
  bool keepAlive =
      ex.bodyDone() && !failed && req.keep_alive() && res.keep_alive() && !core_->stopping.load();
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keepAlive);
  unsigned code = res.result_int();
  core_->http->answered(code);
  if (code < 200 || code == 204 || code == 304) {
    res.body().clear();
  }
  res.prepare_payload();
  // The answer goes out as one buffer; HEAD sends the header only. Most answers
  // fit the socket buffer at once, so try that before arming the write deadline.
  serializeResponse(res, req.method() != http::verb::head, writeBuf_);
  error_code wec;
  std::size_t written = 0;
  auto& socket = stream_.socket();
  if (!socket.non_blocking()) {
    socket.non_blocking(true, wec);
  }
  if (!wec) {
    written = socket.write_some(asio::buffer(writeBuf_), wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      wec = {};
    }
  }
  if (!wec && written < writeBuf_.size()) {
    stream_.expires_after(opts.idleTimeout);
    std::tie(wec, std::ignore) =
        co_await asio::async_write(stream_, asio::buffer(writeBuf_.data() + written,
                                                         writeBuf_.size() - written),
                                   asio::as_tuple(asio::use_awaitable));
  }
  co_return !wec && keepAlive;
}

asio::awaitable<bool> Connection::readBody(ConnectionExchange& ex,
                                           std::optional<std::size_t> requested) {
  using Body = ConnectionExchange::Body;
  if (ex.bodyState() != Body::pending) {
    bool usable = ex.bodyState() != Body::failed && ex.bodyState() != Body::malformed;
    co_return usable;
  }
  const auto& opts = core_->opts;
  const std::size_t limit = requested.value_or(opts.bodyLimit);
  auto& parser = ex.parser();
  // One deadline for the whole body: a peer that sends a byte now and then
  // must not hold the connection for ever.
  const auto deadline = Clock::now() + opts.bodyTimeout;
  ex.setBodyState(Body::failed);

  const auto& header = parser.get();
  if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    stream_.expires_at(deadline);
    auto [cec, cn] = co_await http::async_write(stream_, cont, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      co_return false;
    }
  }

  auto length = parser.content_length();
  if (length && *length > limit) {
    // Keep only what fits; the rest is never read and the connection
    // closes after the answer.
    std::size_t have = std::min(buffer_.size(), limit);
    std::string cut = beast::buffers_to_string(beast::buffers_prefix(have, buffer_.data()));
    buffer_.consume(have);
    while (cut.size() < limit) {
      std::size_t want = std::min(limit - cut.size(), kReadChunk);
      std::size_t old = cut.size();
      cut.resize(old + want);
      stream_.expires_at(deadline);
      auto [rec, rn] = co_await stream_.async_read_some(asio::buffer(cut.data() + old, want),
                                                        asio::as_tuple(asio::use_awaitable));
      cut.resize(old + rn);
      if (rec) {
        co_return false;
      }
    }
    parser.get().body() = std::move(cut);
    ex.setBodyState(Body::truncated);
    co_return true;
  }

  // Content-Length within the limit, or chunked: the parser stops at the
  // first chunk that would go past the limit. Reads come in small pieces so
  // that the buffer never grows past what one route may take.
  parser.body_limit(limit);
  parser.eager(true);
  error_code ec;
  while (!parser.is_done()) {
    if (buffer_.size() > 0) {
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      }
      if (used > 0) {
        continue;
      }
    }
    stream_.expires_at(deadline);
    auto [rec, rn] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec) {
      co_return false;
    }
    buffer_.commit(rn);
  }
  if (ec == http::error::body_limit) {
    ex.setBodyState(Body::truncated);
  } else if (ec) {
    ex.setBodyState(Body::malformed);
    co_return false;
  } else {
    ex.setBodyState(Body::read);
  }
  co_return true;
}

asio::awaitable<std::shared_ptr<WebSocket>> Connection::upgrade(ConnectionExchange& ex,
                                                                WebSocketOptions opts) {
  if (ex.taken) {
    co_return nullptr;
  }
  ex.taken = true;
  const Request& req = ex.request();
  // Headers the handler already put on its response go on the upgrade
  // answer as well (the framing ones are the upgrade's own).
  http::fields extra;
  for (const auto& f : ex.response()) {
    switch (f.name()) {
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::connection:
      case http::field::upgrade:
        continue;
      case http::field::unknown:
        extra.insert(f.name_string(), f.value());
        break;
      default:
        extra.insert(f.name(), f.value());
    }
  }

  auto check = detail::checkUpgradeRequest(req);
  // Body bytes left in the stream would be read as WebSocket frames.
  if (check == UpgradeCheck::ok && !ex.bodyDone()) {
    check = UpgradeCheck::badRequest;
  }
  if (check != UpgradeCheck::ok) {
    refusedUpgrade_ = true;
    Response res{
        check == UpgradeCheck::forbidden ? http::status::forbidden : http::status::bad_request, 11};
    for (const auto& f : extra) {
      res.insert(f.name(), f.name_string(), f.value());
    }
    if (opts.decorate) {
      opts.decorate(res.base());
    }
    res.set(http::field::content_type, kPlainText);
    res.body() = check == UpgradeCheck::forbidden ? "Forbidden\n" : "Bad Request\n";
    res.keep_alive(false);
    res.prepare_payload();
    core_->http->answered(res.result_int());
    stream_.expires_after(kUpgradeTimeout);
    co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    co_return nullptr;
  }

  // From here the connection is the WebSocket's: shutdown neither waits for
  // it nor closes it.
  core_->untrack(this);
  upgraded_ = true;
  stream_.expires_never();
  co_return co_await detail::acceptWebSocket(std::move(stream_), req, std::move(extra),
                                             std::move(opts), kUpgradeTimeout, std::move(slot_));
}

}  // namespace velmora::net::detail
