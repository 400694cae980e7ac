/*
 * Gives the benchmark sections their shared tools: blocking loopback HTTP and WebSocket clients,
 * an in-process server, a load generator, child processes and result lines. HttpConn and WsConn
 * share connectLoopback, writeAll and readSome, and each keeps bytes received past the current
 * answer or frame for its next read. BenchServer opens a store, serves it, and takes both down in
 * a fixed order. For a section in its own process, runSelf captures what the child prints through
 * result(), and resultIn picks single numbers out of that text. Set-up failures throw
 * std::runtime_error, while WsConn's send and read calls report a lost connection in their return
 * value.
 */
#include "support/store_peer.hpp"
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "app/prices.hpp"
#include "support/pg_server.hpp"

// Handed to posix_spawn in runSelf, so a child runs with its parent's environment.
extern char** environ;

namespace velmora::bench {

namespace {

// 10^15 ms is over 31,000 years, and still far below the 64-bit limit of about 9.2 * 10^18, which
// leaves room for sums on top of it.
constexpr std::int64_t kHugeGrantMs = 1'000'000'000'000'000;

int connectLoopback(unsigned short port) {
  // Close-on-exec keeps these sockets out of the children runSelf starts; an inherited copy would
  // hold the connection open after this side closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close(), which may overwrite errno.
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("connect: " + err);
  }
  // Requests and frames go out whole; waiting for more would only add latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops answering fails the run instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends all bytes, looping because send() may take only part of them. False means the connection
// is gone or the 30 s send limit ran out; some bytes may have left by then, so the stream can't be
// resumed.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole benchmark instead of returning an error.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what the socket has to buf; false on EOF or error.
bool readSome(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // 0 is an orderly end by the peer; a negative value is an error, which includes the 30 s
    // receive limit. Callers can't tell them apart.
    if (n <= 0) {
      return false;
    }
    // One successful recv() is enough, however short: callers loop until they have the bytes they
    // need.
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// Compares without regard to case, because HTTP header names may come in any case.
bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: tolower() is undefined for negative values, which a plain char above 0x7f
    // can be.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// These names are part of the result keys and of the arguments given to child processes, so
// parseBackend must accept exactly what this returns.
std::string_view backendName(Backend b) { return b == Backend::sqlite ? "sqlite" : "postgres"; }

std::optional<Backend> parseBackend(std::string_view name) {
  if (name == "sqlite") {
    return Backend::sqlite;
  }
  if (name == "postgres") {
    return Backend::postgres;
  }
  return std::nullopt;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void note(const std::string& line) { std::fprintf(stderr, "  [bench] %s\n", line.c_str()); }

void result(const std::string& key, double value) {
  // A value of 12.5 under summary_ms prints as "RESULT summary_ms 12.500". resultIn searches for
  // this layout, so the two must change together.
  std::printf("RESULT %s %.3f\n", key.c_str(), value);
  // Under runSelf standard output is a pipe, which stdio buffers in blocks; flushing passes each
  // line on at once, even if the process later dies.
  std::fflush(stdout);
}

void Samples::add(std::int64_t ns) {
  std::lock_guard lock(mu_);
  values_.push_back(ns);
}

std::size_t Samples::count() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

double Samples::percentile(double p) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) {
    return 0;
  }
  // Sorts the stored samples in place, which is why values_ is mutable and why this const method
  // needs the lock. The order of arrival is lost.
  std::sort(values_.begin(), values_.end());
  // Nearest rank: the smallest sample with at least p % of the samples at or below it.
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values_.size()));
  // p = 100 gives a rank equal to the size, one past the end: with 200 samples, rank 200 becomes
  // 199, the largest.
  if (rank >= values_.size()) {
    rank = values_.size() - 1;
  }
  return static_cast<double>(values_[rank]);
}

void Samples::clear() {
  std::lock_guard lock(mu_);
  values_.clear();
}

// Takes a copy, so the caller's order survives the sort. An even count averages the two middle
// values: {4, 1, 3, 2} gives min 1, median 2.5, max 4.
Spread spread(std::vector<double> values) {
  if (values.empty()) {
    return {};
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return {values.front(),
          n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.back()};
}

std::int64_t residentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The line looks like "VmRSS:    5120 kB": stoll skips the blanks after the six-character
      // label and stops at the unit.
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

// A text search, not a parser: it takes the first place where the quoted key and its colon stand
// together, at whatever depth. It expects compact JSON with no blank before the colon, and returns
// strings with their escapes left as they are. In {"type":"ready","n":5}, "n" gives 5.
std::string jsonValue(std::string_view json, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 3);
  needle.append("\"").append(key).append("\":");
  std::size_t at = json.find(needle);
  if (at == std::string_view::npos) {
    return {};
  }
  at += needle.size();
  if (at < json.size() && json[at] == '"') {
    const std::size_t end = json.find('"', at + 1);
    return end == std::string_view::npos ? std::string()
                                         : std::string(json.substr(at + 1, end - at - 1));
  }
  // A number, true, false or null runs to the next comma or closing brace.
  std::size_t end = at;
  while (end < json.size() && json[end] != ',' && json[end] != '}') {
    ++end;
  }
  return std::string(json.substr(at, end - at));
}

HttpConn::HttpConn(unsigned short port) : fd_(connectLoopback(port)), port_(port) {}

HttpConn::~HttpConn() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Sends one request and blocks until its whole answer is in. Requests on a connection go strictly
// one after another. After a throw the connection may hold half an answer, so it shouldn't be used
// again.
Reply HttpConn::request(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view bearer, std::string_view extraHeaders) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  req.append(std::to_string(port_)).append("\r\n");
  if (!bearer.empty()) {
    req.append("Authorization: Bearer ").append(bearer).append("\r\n");
  }
  req.append(extraHeaders);
  // A POST states its length even when the body is empty, so the server needn't guess whether one
  // follows.
  if (!body.empty() || method == "POST") {
    req.append("Content-Type: application/json\r\nContent-Length: ");
    req.append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  if (!writeAll(fd_, req)) {
    throw std::runtime_error("http: write failed");
  }
  std::size_t headerEnd;
  // buf_ may already hold bytes left from the previous answer, so it is searched before the socket
  // is read.
  while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd_, buf_)) {
      throw std::runtime_error("http: connection ended");
    }
  }
  Reply reply;
  if (buf_.size() < 12) {
    throw std::runtime_error("http: short status line");
  }
  // "HTTP/1.1 " is nine characters, so the status starts at offset 9 and the 12 bytes checked
  // above just cover its three digits.
  reply.status = std::atoi(buf_.c_str() + 9);
  std::size_t length = 0;
  std::size_t lineStart = buf_.find("\r\n") + 2;
  while (lineStart < headerEnd) {
    const std::size_t lineEnd = buf_.find("\r\n", lineStart);
    std::string_view line(buf_.data() + lineStart, lineEnd - lineStart);
    // Content-Length is the only framing understood here; an answer without it counts as having an
    // empty body. The name and its colon are 15 characters, and atoll skips the blank after them.
    if (iequalsPrefix(line, "content-length:")) {
      length = static_cast<std::size_t>(std::atoll(std::string(line.substr(15)).c_str()));
    }
    lineStart = lineEnd + 2;
  }
  const std::size_t total = headerEnd + 4 + length;
  while (buf_.size() < total) {
    if (!readSome(fd_, buf_)) {
      throw std::runtime_error("http: body cut short");
    }
  }
  reply.body = buf_.substr(headerEnd + 4, length);
  // Removes just this answer; anything received beyond it stays for the next request.
  buf_.erase(0, total);
  return reply;
}

WsConn::WsConn(unsigned short port, std::string_view target, std::string_view bearer)
    : fd_(connectLoopback(port)) {
  std::string req;
  req.append("GET ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  req.append(std::to_string(port)).append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
  req.append("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  req.append("Authorization: Bearer ").append(bearer).append("\r\n\r\n");
  if (!writeAll(fd_, req)) {
    throw std::runtime_error("ws: write failed");
  }
  std::size_t headerEnd;
  while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd_, in_)) {
      throw std::runtime_error("ws: upgrade answer cut short");
    }
  }
  if (in_.compare(0, 12, "HTTP/1.1 101") != 0) {
    throw std::runtime_error("ws: upgrade refused: " + in_.substr(0, in_.find("\r\n")));
  }
  // The server may send frames right behind its 101 answer. They are in in_ already, so reading
  // starts just past the headers instead of with an empty buffer.
  pos_ = headerEnd + 4;
}

WsConn::~WsConn() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The first byte marks a final, unfragmented frame: 0x81 for text, 0x82 for binary. Bit 0x80 of
// the second byte says the payload is masked, as a client's frames must be.
std::string WsConn::frame(bool text, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(text ? 0x81 : 0x82));
  const std::size_t n = payload.size();
  // The length takes the shortest of three forms, high byte first. 100 fits in the second byte;
  // 200 is written as 126, then 0x00 0xc8; 70,000 as 127, then eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
  }
  // The key travels in the frame and the receiver undoes the XOR with it, so a constant key works
  // and the finished frame can be sent again unchanged.
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  }
  return out;
}

bool WsConn::sendRaw(std::string_view bytes) { return writeAll(fd_, bytes); }

// Makes at least `need` unread bytes available, counted from pos_. It may move the buffer's
// contents and reset pos_, so views into in_ taken before a call don't survive it.
bool WsConn::fill(std::size_t need) {
  while (in_.size() - pos_ < need) {
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    if (!readSome(fd_, in_)) {
      return false;
    }
  }
  return true;
}

// Returns one whole message, joining its fragments. A connection that ends midway gives closed =
// true, with whatever fragments had arrived still in data.
WsConn::Message WsConn::read() {
  Message msg;
  for (;;) {
    if (!fill(2)) {
      msg.closed = true;
      return msg;
    }
    const auto b0 = static_cast<unsigned char>(in_[pos_]);
    const auto b1 = static_cast<unsigned char>(in_[pos_ + 1]);
    // A server's frames carry no mask, so the header is 2 bytes, or 4 or 10 with an extended
    // length. Nothing is consumed until the whole frame is buffered, hence the three fill() calls
    // from the same pos_.
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) {
      header = 4;
    } else if (len == 127) {
      header = 10;
    }
    if (!fill(header)) {
      msg.closed = true;
      return msg;
    }
    if (header > 2) {
      len = 0;
      for (std::size_t i = 2; i < header; ++i) {
        // Big-endian: the bytes 0x01 0x00 after a 126 give 256.
        len = (len << 8) | static_cast<unsigned char>(in_[pos_ + i]);
      }
    }
    if (!fill(header + len)) {
      msg.closed = true;
      return msg;
    }
    const unsigned opcode = b0 & 0x0f;
    std::string_view payload(in_.data() + pos_ + header, len);
    pos_ += header + len;
    if (opcode == 0x8) {
      msg.closed = true;
      return msg;
    }
    // Pings and pongs are dropped unanswered, so this method never writes to a socket on which
    // another thread may be sending. They may arrive between fragments, and msg keeps what it has.
    if (opcode == 0x9 || opcode == 0xa) {
      continue;
    }
    // Only a message's first fragment carries its type; later ones have opcode 0 and leave the
    // flag alone.
    if (opcode == 0x1) {
      msg.text = true;
    }
    msg.data.append(payload);
    if ((b0 & 0x80) != 0) {
      // The payload has been copied into msg.data by now, so the buffer can be emptied. Otherwise
      // the next frame's bytes are waiting at pos_.
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      return msg;
    }
  }
}

// Messages of other types, and binary ones, are thrown away while waiting, so a caller can't read
// them afterwards.
std::optional<std::string> WsConn::readType(std::string_view type) {
  for (;;) {
    Message m = read();
    if (m.closed) {
      return std::nullopt;
    }
    if (m.text && jsonValue(m.data, "type") == type) {
      return m.data;
    }
  }
}

void WsConn::limitSendBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::unique_ptr<store::Store> openStore(Backend backend, const TempDir& dir, std::string* dsn) {
  if (backend == Backend::sqlite) {
    const std::string path = dir.file("backend.sqlite");
    auto opened = store::Store::open(path, app::providerPrices());
    if (!opened.ok()) {
      throw std::runtime_error("sqlite store: " + opened.error().text());
    }
    // dsn may be null. Otherwise it receives the file path or connection string with which a
    // second connection or a child process can open the same database.
    if (dsn != nullptr) {
      *dsn = path;
    }
    return std::move(opened.value());
  }
  const std::string conn = test::PgServer::instance().createDatabase();
  auto opened = store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(30)), conn,
                                           app::providerPrices());
  if (!opened.ok()) {
    throw std::runtime_error("postgres store: " + opened.error().text());
  }
  if (dsn != nullptr) {
    *dsn = conn;
  }
  return std::move(opened.value());
}

std::string createUser(store::Store& store, const std::string& email) {
  const Ctx ctx = Ctx::background();
  // No real code is involved: the same made-up hash goes to both calls, so the second matches what
  // the first stored.
  const std::string hash(32, 'h');
  if (Error e = store.requestCode(ctx, email, hash, store::systemNowMs())) {
    throw std::runtime_error("requestCode: " + e.text());
  }
  auto tokens = store.verifyCode(ctx, email, hash, store::systemNowMs());
  if (!tokens.ok()) {
    throw std::runtime_error("verifyCode: " + tokens.error().text());
  }
  return tokens->user.id;
}

BenchServer::BenchServer(Backend backend, engine::StreamFactory& engine,
                         api::RelayObserver* observer) {
  // store_ must be set before serve(), which dereferences it.
  store_ = openStore(backend, dir_, nullptr);
  serve(engine, observer);
}

BenchServer::BenchServer(Backend backend, const std::string& database,
                         engine::StreamFactory& engine, api::RelayObserver* observer) {
  auto opened = backend == Backend::sqlite
                    ? store::Store::open(database, app::providerPrices())
                    : store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(30)),
                                                 database, app::providerPrices());
  if (!opened.ok()) {
    throw std::runtime_error("store: " + opened.error().text());
  }
  store_ = std::move(opened.value());
  serve(engine, observer);
}

void BenchServer::serve(engine::StreamFactory& engine, api::RelayObserver* observer) {
  auto built = api::Server::newLocalServer(
      {.store = *store_, .engine = engine, .blocking = pool_, .observer = observer});
  if (!built.ok()) {
    throw std::runtime_error("server: " + built.error().text());
  }
  server_ = std::move(built.value());
  http_ = std::make_unique<net::HttpServer>(io_->executors(), server_->handler());
  // Port 0 lets the kernel pick a free port, so parallel runs don't collide; the port is known
  // only once listen() has succeeded.
  if (Error e = http_->listen("127.0.0.1:0")) {
    throw std::runtime_error("listen: " + e.text());
  }
  port_ = http_->localEndpoint().port();
  http_->start();
  io_->run();
}

BenchServer::~BenchServer() {
  // One point in time for both steps below: together they get five seconds, not five each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  http_->shutdown(deadline);
  server_->closeRelays(deadline);
  // Stops and joins the I/O threads, then drops their abandoned handlers,
  // before what those refer to.
  io_->stop();
  // With the I/O threads stopped, they can hand the pool no more work. Jobs still running may use
  // the store, so it closes last.
  pool_.join();
  http_.reset();
  io_.reset();
  server_.reset();
  store_->close();
}

std::string BenchServer::signIn(const std::string& email) {
  HttpConn conn(port_);
  // This answer's status isn't checked: without a dev_code in it, jsonValue returns "" and the
  // sign-in is judged by the second answer alone.
  Reply code = conn.request("POST", "/v1/auth/request-code", R"({"email":")" + email + R"("})");
  Reply tokens = conn.request(
      "POST", "/v1/auth/verify-code",
      R"({"email":")" + email + R"(","code":")" + jsonValue(code.body, "dev_code") + R"("})");
  if (tokens.status != 200) {
    throw std::runtime_error("sign-in of " + email + " answered " + std::to_string(tokens.status));
  }
  return jsonValue(tokens.body, "access_token");
}

void openTheTaps(store::Store& store) {
  const Ctx ctx = Ctx::background();
  // The first statement has no WHERE and raises every existing account; the second sets the
  // default from which later accounts get their grant.
  for (std::string_view sql : {"UPDATE entitlements SET granted_ms=?",
                               "UPDATE service_config SET default_grant_ms=? WHERE id=1"}) {
    if (auto r = store::StoreTestPeer::exec(store, ctx, sql, {kHugeGrantMs}); !r.ok()) {
      throw std::runtime_error("grant: " + r.error().text());
    }
  }
  auto settings = store.safetySettings(ctx);
  if (!settings.ok()) {
    throw std::runtime_error("safety settings: " + settings.error().text());
  }
  // Changes a copy of the current settings, so all but maxSessions are written back as they were.
  store::SafetySettings s = settings.value();
  s.maxSessions = 10;
  if (Error e = store.setSafetySettings(ctx, s, store::systemNowMs())) {
    throw std::runtime_error("safety settings: " + e.text());
  }
}

void BenchServer::openTheTaps() { bench::openTheTaps(*store_); }

bool BenchServer::waitSessionsEnded(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto row = store::StoreTestPeer::queryRow(*store_, Ctx::background(),
                                "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL");
    // A failed query counts as "not yet" and is tried again until the timeout. The query runs at
    // least once, even with a timeout of zero.
    if (row.ok() && row->int64(0) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::int64_t peakRssKib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB already. It is a high-water mark and doesn't fall when memory is
  // freed.
  return ru.ru_maxrss;
}

std::string runSelf(const std::string& self, const std::vector<std::string>& args) {
  int out[2];
  // Both ends close on exec, but the copy that dup2 makes as descriptor 1 doesn't, so the child
  // keeps only its standard output. Standard error is inherited, and note() still reaches the
  // operator.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of `all`, so that vector must be complete before this loop and
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : all) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child that filled the
  // pipe would block forever.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child " + args.front() + " failed");
  }
  return text;
}

double resultIn(const std::string& output, const std::string& key) {
  // The blanks on both sides make the key match whole: "summary" doesn't find "summary_ms". The
  // first matching line wins.
  const std::string needle = "RESULT " + key + " ";
  const std::size_t at = output.find(needle);
  if (at == std::string::npos) {
    throw std::runtime_error("child gave no " + key);
  }
  return std::atof(output.c_str() + at + needle.size());
}

HealthzLoad::HealthzLoad(unsigned short port, int clients) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, port, until] {
      try {
        HttpConn conn(port);
        // stop_ is looked at between requests only, so the destructor waits for the answer under
        // way. Relaxed order is enough, as the counters guard no other data.
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
          if (conn.request("GET", "/healthz").status == 200) {
            answered_.fetch_add(1, std::memory_order_relaxed);
          } else {
            failed_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      } catch (const std::exception&) {
        // A lost connection counts as one failure and ends this client; the others go on. An
        // exception leaving the thread would terminate the process.
        failed_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
}

HealthzLoad::~HealthzLoad() {
  stop_ = true;
  for (auto& t : threads_) {
    t.join();
  }
}

double HealthzLoad::rate(double seconds) const {
  const std::int64_t a0 = answered();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t a1 = answered();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Divides by the time really spent, since sleep_for may overshoot: 5,200 answers in 0.52 s are
  // 10,000 per second, though 0.5 s was asked for.
  return static_cast<double>(a1 - a0) / elapsed;
}

}  // namespace velmora::bench
