#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace velmora {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformed) {
  struct Case {
    std::string in;
    std::string std64;
    std::string url64;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std64);
    EXPECT_EQ(base64UrlEncode(c.in), c.url64);
    std::string out;
    ASSERT_TRUE(base64Decode(c.std64, out)) << c.std64;
    EXPECT_EQ(out, c.in);
  }
  std::string out;
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_8=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
}

TEST(Error, WrappedSentinelStaysRecognisable) {
  const Error sentinel = Error::make("code");
  Error wrapped = Error::wrap("outer: ", sentinel);
  EXPECT_EQ(wrapped.text(), "outer: code");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(Error::make("code").is(sentinel));
  Error db = Error::wrap("x: ", Error::database("locked", 5));
  EXPECT_EQ(db.dbCode(), 5);
  EXPECT_FALSE(sentinel.dbCode());
  EXPECT_FALSE(Error{});
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hexEncode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  auto r = randomBelow(1000000);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(r.value(), 1000000u);
}

}  // namespace
}  // namespace velmora
