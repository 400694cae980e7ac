/*
 * Reads database values in the type the caller asks for, and holds the helpers both dialects
 * share. Row's getters look at the alternative a value really holds and convert from there; text
 * read as an integer is parsed exactly first and goes through double only when that fails.
 * queryRow builds on the backend's own query, and bindPlaceholders adapts statement text to the
 * dialect before it reaches an executor.
 */
#include "db/database.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::db {

const Error ErrNoRows = Error::make("sql: no rows in result set");

namespace {

// Whole-text integer parse; PostgreSQL's numeric may carry a fraction
// ("12.00"), which is accepted when it is zero.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') {
    ++first;
  }
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || ptr == first) {
    return std::nullopt;
  }
  if (ptr == last) {
    return v;
  }
  if (*ptr == '.') {
    for (++ptr; ptr != last; ++ptr) {
      if (*ptr != '0') {
        return std::nullopt;
      }
    }
    return v;
  }
  return std::nullopt;
}

// The fraction is cut towards zero, so -2.9 gives -2. The upper literal rounds to 2^63 as a
// double, the first value that no longer fits, hence >= rather than >.
std::int64_t doubleToInt64(double d) {
  if (std::isnan(d)) {
    return 0;
  }
  // Out-of-range conversion is undefined behaviour; clamp instead.
  if (d >= 9223372036854775807.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (d <= -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

// "12.00" parses exactly to 12; "12.50" is refused there and goes through strtod to 12.
// "9223372036854775808" overflows the exact parse and ends up clamped to the maximum. Text with no
// leading number gives 0.
std::int64_t textToInt64(const std::string& s) {
  if (auto v = parseInt64(s)) {
    return *v;
  }
  // A non-integral numeric or a float written as text.
  return doubleToInt64(std::strtod(s.c_str(), nullptr));
}

}  // namespace

bool Row::isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(at(i)); }

// An index past the row throws std::out_of_range from at().
std::int64_t Row::int64(std::size_t i) const {
  const Value& v = at(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    return *n;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return doubleToInt64(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return textToInt64(*s);
  }
  if (const auto* b = std::get_if<Blob>(&v)) {
    return textToInt64(b->bytes);
  }
  return 0;
}

std::optional<std::int64_t> Row::optInt64(std::size_t i) const {
  if (isNull(i)) {
    return std::nullopt;
  }
  return int64(i);
}

double Row::real(std::size_t i) const {
  const Value& v = at(i);
  if (const auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    return static_cast<double>(*n);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return std::strtod(s->c_str(), nullptr);
  }
  if (const auto* b = std::get_if<Blob>(&v)) {
    return std::strtod(b->bytes.c_str(), nullptr);
  }
  return 0;
}

std::string Row::text(std::size_t i) const {
  const Value& v = at(i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (const auto* b = std::get_if<Blob>(&v)) {
    return b->bytes;
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    return std::to_string(*n);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[64];
    // to_chars writes the shortest digits that read back as the same double, so 0.1 gives "0.1".
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc{} ? std::string(buf, ptr) : std::string();
  }
  return {};
}

std::string Row::blob(std::size_t i) const {
  // Both backends hand bytes over as Blob; text columns give their bytes.
  return text(i);
}

Result<Row> Executor::queryRow(const Ctx& ctx, std::string_view sql, Args args) {
  auto rows = query(ctx, sql, args);
  if (!rows.ok()) {
    return rows.error();
  }
  if (rows->empty()) {
    return ErrNoRows;
  }
  return std::move(rows->front());
}

std::string bindPlaceholders(Dialect dialect, std::string_view sql) {
  if (dialect == Dialect::sqlite) {
    return std::string(sql);
  }
  // "a = ? AND b = ?" becomes "a = $1 AND b = $2". Quoted question marks are numbered too, so sql
  // may use the character only as a placeholder.
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmora::db
