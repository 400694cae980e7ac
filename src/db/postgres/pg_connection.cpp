#include "db/postgres/pg_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velmora::db {

namespace {

using namespace std::chrono_literals;

// Type oids of the columns that are not handed over as text.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// Statements prepared per connection; the store uses a fixed set of texts.
constexpr std::size_t kMaxPrepared = 256;
// How often a wait looks for cancellation of its context.
constexpr auto kWaitSlice = 50ms;
// How long a cancelled statement may take to wind down before the
// connection is given up.
constexpr auto kDrainTimeout = 5s;

// libpq's message on one line: its line breaks (and the tabs that indent a
// hint) become single blanks, so a log line stays one line.
std::string trimmed(const char* s) {
  std::string out;
  bool blank = false;
  for (const char* p = s != nullptr ? s : ""; *p != '\0'; ++p) {
    const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    out.push_back(*p);
  }
  return out;
}

// libpq prints server notices ("relation ... already exists, skipping") to
// standard error by default; the service's log carries no database texts.
void ignoreNotice(void*, const char*) {}

std::optional<std::int64_t> parseInteger(const char* s, int len) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s, s + len, v);
  if (ec != std::errc{} || ptr != s + len) {
    return std::nullopt;
  }
  return v;
}

Value convert(const PGresult* res, int row, int col, Oid type) {
  if (PQgetisnull(res, row, col) != 0) {
    return std::monostate{};
  }
  const char* v = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      if (auto n = parseInteger(v, len)) {
        return *n;
      }
      break;
    case kNumericOid:
      // SUM() of bigint is numeric but integral.
      if (auto n = parseInteger(v, len)) {
        return *n;
      }
      return std::strtod(v, nullptr);
    case kFloat4Oid:
    case kFloat8Oid:
      return std::strtod(v, nullptr);
    case kBoolOid:
      return std::int64_t{v[0] == 't' ? 1 : 0};
    case kByteaOid: {
      std::size_t n = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      if (bytes == nullptr) {
        break;
      }
      Blob b{std::string(reinterpret_cast<const char*>(bytes), n)};
      PQfreemem(bytes);
      return b;
    }
    default:
      break;
  }
  return std::string(v, len);
}

// Arguments in libpq's form. Numbers and texts go as text and the server
// infers their types from the statement; bytes go in binary as bytea.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  bool anyBlob = false;

  Error encode(Args args) {
    const std::size_t n = args.size();
    storage.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    types.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      if (const auto* num = std::get_if<std::int64_t>(&v)) {
        storage[i] = std::to_string(*num);
      } else if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        storage[i].assign(buf, ec == std::errc{} ? ptr : buf);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // Text parameters end at the first zero byte; refuse rather than cut.
        if (s->find('\0') != std::string::npos) {
          return Error::make("sql: text argument " + std::to_string(i + 1) +
                             " contains a zero byte");
        }
        storage[i] = *s;
      } else if (const auto* b = std::get_if<Blob>(&v)) {
        values[i] = b->bytes.data();
        lengths[i] = static_cast<int>(b->bytes.size());
        formats[i] = 1;
        types[i] = kByteaOid;
        anyBlob = true;
        continue;
      } else {
        continue;  // NULL
      }
      values[i] = storage[i].c_str();
      lengths[i] = static_cast<int>(storage[i].size());
    }
    return {};
  }

  // The prepared-statement key: the text, plus which parameters are bytea.
  std::string key(std::string_view sql) const {
    std::string k(sql);
    if (anyBlob) {
      k += '\0';
      for (Oid t : types) {
        k += t == kByteaOid ? 'b' : '-';
      }
    }
    return k;
  }
};

}  // namespace

PgConnection::PgConnection(PGconn* conn) : conn_(conn), createdAt_(Clock::now()) {
  PQsetNoticeProcessor(conn_, &ignoreNotice, nullptr);
}

PgConnection::~PgConnection() { PQfinish(conn_); }

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& dsn,
                                                            const Ctx& ctx) {
  if (Error e = ctx.check()) {
    return e;
  }
  // Texts are exchanged as UTF-8, and a server that vanished is given up
  // within the keepalive figures, unless the connection string says
  // otherwise (later keywords win, and the expanded string comes last).
  // libpq ignores the keepalive keywords on a Unix-domain socket.
  static const std::string idle = std::to_string(kKeepaliveIdleSeconds);
  static const std::string interval = std::to_string(kKeepaliveIntervalSeconds);
  static const std::string count = std::to_string(kKeepaliveCount);
  static const std::string userTimeout = std::to_string(kUserTimeoutMs);
  const char* keys[] = {
      "client_encoding",  "keepalives",       "keepalives_idle", "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {"UTF8",           "1",           idle.c_str(),
                          interval.c_str(), count.c_str(), userTimeout.c_str(),
                          dsn.c_str(),      nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, 1);
  if (raw == nullptr) {
    return Error::make("sql: out of memory");
  }
  std::unique_ptr<PgConnection> conn(new PgConnection(raw));
  if (PQstatus(raw) == CONNECTION_BAD) {
    return conn->connectionError();
  }
  // Right after PQconnectStart libpq wants the socket to be writable.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return conn->connectionError();
    }
    short revents = 0;
    if (Error e = conn->waitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, revents)) {
      return e;
    }
    st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) {
    return conn->connectionError();
  }
  return conn;
}

bool PgConnection::alive() {
  if (!reusable()) {
    return false;
  }
  // An idle connection has nothing to read unless the server ended it (a
  // restart closes every session, after a last message that libpq takes for
  // a notice): take in what arrived, then look for the end of the stream.
  if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return false;
  }
  char byte = 0;
  const ssize_t n = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    broken_ = true;
    return false;
  }
  return true;
}

bool PgConnection::reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Error PgConnection::connectionError() {
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
  }
  std::string text = trimmed(PQerrorMessage(conn_));
  return Error::make(text.empty() ? "sql: connection failed" : text);
}

Error PgConnection::waitSocket(const Ctx& ctx, short events, short& revents) {
  for (;;) {
    if (Error e = ctx.check()) {
      return e;
    }
    const int fd = PQsocket(conn_);
    if (fd < 0) {
      broken_ = true;
      return Error::make("sql: connection lost");
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline() - Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(slice.count()));
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      broken_ = true;
      return Error::make(std::string("sql: poll: ") + std::strerror(errno));
    }
    if (rc > 0) {
      revents = pfd.revents;
      return {};
    }
  }
}

// Sends a cancel request for the running statement and reads until the
// connection is quiet again, so that it can be reused.
void PgConnection::cancelAndDrain() {
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  const Ctx drain = Ctx::withTimeout(kDrainTimeout);
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      short revents = 0;
      if (waitSocket(drain, POLLIN, revents) || PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return;
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      return;
    }
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      broken_ = true;
      return;
    }
  }
}

// Flushes what was queued by a PQsend* call and collects the results. The
// last successful result is kept; the first error wins.
Result<PgConnection::PgResult> PgConnection::finish(const Ctx& ctx) {
  for (;;) {
    const int rc = PQflush(conn_);
    if (rc == 0) {
      break;
    }
    if (rc < 0) {
      return connectionError();
    }
    short revents = 0;
    if (Error e = waitSocket(ctx, POLLIN | POLLOUT, revents)) {
      // Half a message is on the wire: the connection cannot be reused.
      broken_ = true;
      return e;
    }
    if ((revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
      return connectionError();
    }
  }
  PgResult last;
  Error err;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      short revents = 0;
      if (Error e = waitSocket(ctx, POLLIN, revents)) {
        if (e.is(ErrDeadlineExceeded) || e.is(ErrCanceled)) {
          cancelAndDrain();
        }
        return e;
      }
      if (PQconsumeInput(conn_) == 0) {
        return connectionError();
      }
    }
    PgResult r(PQgetResult(conn_));
    if (!r) {
      break;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        last = std::move(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;
        return Error::make("sql: COPY is not supported");
      default:
        if (!err) {
          std::string text = trimmed(PQresultErrorMessage(r.get()));
          const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
          if (text.empty()) {
            text = "sql: statement failed";
          }
          // The server's SQLSTATE as an integer result code: its decimal value
          // when it is all digits (40001), else read in base 36 (40P01).
          if (state != nullptr && std::strlen(state) == 5) {
            const bool digits = std::strspn(state, "0123456789") == 5;
            err = Error::database(text, static_cast<int>(std::strtol(state, nullptr, digits ? 10 : 36)));
          } else {
            err = Error::make(text);
          }
          // The server forgot a prepared statement (DEALLOCATE, DISCARD).
          if (state != nullptr && std::strcmp(state, "26000") == 0) {
            prepared_.clear();
          }
        }
        break;
    }
  }
  if (err) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
    }
    return err;
  }
  if (!last) {
    return Error::make("sql: no result from server");
  }
  return last;
}

Result<PgConnection::PgResult> PgConnection::run(const Ctx& ctx, std::string_view sql, Args args) {
  if (Error e = ctx.check()) {
    return e;
  }
  if (broken_) {
    return Error::make("sql: connection is broken");
  }
  Params p;
  if (Error e = p.encode(args)) {
    return e;
  }
  const int n = static_cast<int>(args.size());
  const Oid* types = p.anyBlob ? p.types.data() : nullptr;
  const std::string key = p.key(sql);
  const std::string text(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
    std::string name = "velmora_" + std::to_string(++nextStatement_);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), n, types) == 0) {
      return connectionError();
    }
    if (auto r = finish(ctx); !r.ok()) {
      return r.error();
    }
    it = prepared_.emplace(key, std::move(name)).first;
  }
  int sent = 0;
  if (it != prepared_.end()) {
    sent = PQsendQueryPrepared(conn_, it->second.c_str(), n, p.values.data(), p.lengths.data(),
                               p.formats.data(), 0);
  } else {
    sent = PQsendQueryParams(conn_, text.c_str(), n, types, p.values.data(), p.lengths.data(),
                             p.formats.data(), 0);
  }
  if (sent == 0) {
    return connectionError();
  }
  return finish(ctx);
}

Result<ExecResult> PgConnection::exec(const Ctx& ctx, std::string_view sql, Args args) {
  auto r = run(ctx, sql, args);
  if (!r.ok()) {
    return r.error();
  }
  ExecResult out;
  const char* tuples = PQcmdTuples(r->get());
  if (tuples != nullptr && *tuples != '\0') {
    out.rowsAffected = parseInteger(tuples, static_cast<int>(std::strlen(tuples))).value_or(0);
  }
  return out;
}

Result<std::vector<Row>> PgConnection::query(const Ctx& ctx, std::string_view sql, Args args) {
  auto r = run(ctx, sql, args);
  if (!r.ok()) {
    return r.error();
  }
  const PGresult* res = r->get();
  const int rows = PQntuples(res);
  const int cols = PQnfields(res);
  std::vector<Oid> types(cols);
  for (int c = 0; c < cols; ++c) {
    types[c] = PQftype(res, c);
  }
  std::vector<Row> out;
  out.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    std::vector<Value> values;
    values.reserve(cols);
    for (int c = 0; c < cols; ++c) {
      values.push_back(convert(res, i, c, types[c]));
    }
    out.emplace_back(std::move(values));
  }
  return out;
}

Result<std::string> PgConnection::command(const Ctx& ctx, std::string_view sql) {
  auto r = run(ctx, sql, {});
  if (!r.ok()) {
    return r.error();
  }
  return std::string(PQcmdStatus(r->get()));
}

}  // namespace velmora::db
