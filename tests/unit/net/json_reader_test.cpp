/*
 * Drives decodeJsonObject through one helper that binds three typed fields to a Target, and
 * compares both the result code and the values written. The cases separate malformed, where no
 * complete acceptable value was read, from trailing, where a complete value is followed by more
 * than is allowed. Later tests cover skipping unknown keys and the byte limit, including bodies
 * already cut before decoding.
 */
#include <gtest/gtest.h>

#include "net/json_reader.hpp"

namespace velmora::net {
namespace {

// The defaults are values the decoder must leave alone when a key is absent or null, so a row
// expecting "unset" or -1 shows that nothing was written.
struct Target {
  std::string email = "unset";
  std::int64_t count = -1;
  bool flag = false;
};

// The field table holds pointers into t, so decoding writes straight into the caller's object and
// t must outlive the call.
JsonDecodeResult decode(std::string_view body, Target& t, bool ignoreUnknown = false,
                        bool truncated = false, std::size_t limit = 8192) {
  const JsonField fields[] = {
      {"email", &t.email},
      {"count", &t.count},
      {"flag", &t.flag},
  };
  return decodeJsonObject(body, truncated, fields, ignoreUnknown, limit);
}

TEST(JsonReader, Cases) {
  using R = JsonDecodeResult;
  struct Case {
    std::string body;
    R result;
    const char* email;  // expected on ok
    std::int64_t count;
    bool flag;
  };
  // Keys match without regard to case and the last match wins, so "first" then "last" gives
  // "last". Integers must be written without fraction or exponent: 1e2 is refused although it
  // equals 100, and 9223372036854775808 is one above the int64 maximum.
  const Case cases[] = {
      {R"({"email":"a@b.c","count":3,"flag":true})", R::ok, "a@b.c", 3, true},
      {"{\"email\":\"a@b.c\"}\r\n \n\t", R::ok, "a@b.c", -1, false},
      {R"({"EMAIL":"caps"})", R::ok, "caps", -1, false},
      {R"({"Email":"x","email":"exact"})", R::ok, "exact", -1, false},
      {R"({"email":"first","EMAIL":"last"})", R::ok, "last", -1, false},
      {R"({"email":"first","email":"last"})", R::ok, "last", -1, false},
      {"null", R::ok, "unset", -1, false},
      {" null ", R::ok, "unset", -1, false},
      {R"({"email":null,"count":null})", R::ok, "unset", -1, false},
      {"{}", R::ok, "unset", -1, false},
      {R"({"count":-9223372036854775808})", R::ok, "unset", INT64_MIN, false},
      {"", R::malformed, "", 0, false},
      {"   ", R::malformed, "", 0, false},
      {"{", R::malformed, "", 0, false},
      {R"({"email":"a",})", R::malformed, "", 0, false},
      {"[]", R::malformed, "", 0, false},
      {R"("text")", R::malformed, "", 0, false},
      {"12", R::malformed, "", 0, false},
      {"true", R::malformed, "", 0, false},
      {R"({"other":1})", R::malformed, "", 0, false},
      {R"({"email":5})", R::malformed, "", 0, false},
      {R"({"email":["a"]})", R::malformed, "", 0, false},
      {R"({"email":{"a":1}})", R::malformed, "", 0, false},
      {R"({"count":"5"})", R::malformed, "", 0, false},
      {R"({"count":1.5})", R::malformed, "", 0, false},
      {R"({"count":1e2})", R::malformed, "", 0, false},
      {R"({"count":9223372036854775808})", R::malformed, "", 0, false},
      {R"({"flag":1})", R::malformed, "", 0, false},
      {"{\"email\":\"\xff\"}", R::malformed, "", 0, false},
      {R"({"email":"a"}{"email":"b"})", R::trailing, "", 0, false},
      {R"({"email":"a"} x)", R::trailing, "", 0, false},
      {R"(null null)", R::trailing, "", 0, false},
  };
  for (const auto& c : cases) {
    // A fresh target for each row keeps values from an earlier row from satisfying this one.
    Target t;
    EXPECT_EQ(decode(c.body, t), c.result) << c.body;
    // Fields are compared only on success; what a failed decode leaves in them is not pinned down
    // here.
    if (c.result == R::ok) {
      EXPECT_EQ(t.email, c.email) << c.body;
      EXPECT_EQ(t.count, c.count) << c.body;
      EXPECT_EQ(t.flag, c.flag) << c.body;
    }
  }
}

TEST(JsonReader, UnknownKeysAreSkippedWhenAllowed) {
  Target t;
  // The "email" nested inside the skipped "x" must not reach the target, even though its name
  // matches a known field.
  EXPECT_EQ(
      decode(R"({"x":{"email":"inner","y":[1,{"z":null}]},"email":"outer","n":1.5})", t, true),
      JsonDecodeResult::ok);
  EXPECT_EQ(t.email, "outer");
  // A known key still needs the right type.
  EXPECT_EQ(decode(R"({"x":1,"email":2})", t, true), JsonDecodeResult::malformed);
}

TEST(JsonReader, OnlyTheFirstLimitBytesCount) {
  using R = JsonDecodeResult;
  Target t;
  // An object that is not complete within the limit.
  std::string longValue = R"({"email":")" + std::string(9000, 'a') + R"("})";
  // The body is 9012 bytes, so byte 8192 falls inside the string and the object never closes.
  EXPECT_EQ(decode(longValue, t), R::malformed);

  // A complete object followed by white space beyond the limit.
  std::string padded = R"({"email":"a"})" + std::string(8200, ' ');
  EXPECT_EQ(decode(padded, t), R::trailing);

  // Exactly at the limit is fine; one byte more is not.
  std::string exact = R"({"email":"a"})";
  // The object takes 13 bytes, so 8179 spaces bring the body to exactly 8192.
  exact.append(8192 - exact.size(), ' ');
  EXPECT_EQ(decode(exact, t), R::ok);
  EXPECT_EQ(decode(exact + " ", t), R::trailing);

  // The server cut the body: there was more than what we see.
  EXPECT_EQ(decode(R"({"email":"a"})", t, false, true), R::trailing);
  // An incomplete object is malformed even when the body was cut; trailing needs a complete value
  // first.
  EXPECT_EQ(decode(R"({"email":"a)", t, false, true), R::malformed);
  EXPECT_EQ(decode("", t, false, true), R::malformed);

  // A small limit behaves the same way.
  EXPECT_EQ(decode(R"({"email":"abc"})", t, false, false, 8), R::malformed);
}

}  // namespace
}  // namespace velmora::net
