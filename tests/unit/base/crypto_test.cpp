/*
 * Checks the encoding, error, digest and key derivation helpers against results known from
 * elsewhere. Base64 and the digests are compared with fixed strings, and PBKDF2 with fixed vectors
 * and then with OpenSSL run on the same input. Digests and keys are compared in hex, so a mismatch
 * prints as readable text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace velmora {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformed) {
  // The last row is where the two alphabets part: bytes fb ff split into the six-bit values 62, 63
  // and 60, which give "+/8" in the standard alphabet and "-_8" in the URL one. The URL form also
  // drops the padding.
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
  // The decoder takes padded standard Base64 and nothing looser. These inputs have missing, short
  // or excess padding, a stray character, the URL alphabet, and data after the padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_8=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
}

TEST(Error, WrappedSentinelStaysRecognisable) {
  const Error sentinel = Error::make("code");
  Error wrapped = Error::wrap("outer: ", sentinel);
  EXPECT_EQ(wrapped.text(), "outer: code");
  EXPECT_TRUE(wrapped.is(sentinel));
  // A sentinel is matched by identity, not by text: a second error made from the same word is a
  // different one.
  EXPECT_FALSE(Error::make("code").is(sentinel));
  // The database code survives wrapping. An error made without one reports none, and a default
  // Error is false, meaning no failure.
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

TEST(Crypto, Pbkdf2MatchesTheStandardDerivation) {
  // Published vectors: two output blocks each, after 1 and 80,000 iterations.
  struct Vector {
    const char* password;
    const char* salt;
    int iterations;
    const char* hex;
  } vectors[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& v : vectors) {
    auto key = pbkdf2HmacSha256(v.password, v.salt, v.iterations, 64);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hexEncode(key.value()), v.hex) << v.iterations;
  }
  // Stored hashes were made by OpenSSL's own PBKDF2: every shape must agree,
  // across slice boundaries and partial last blocks.
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    std::size_t length;
  } cases[] = {
      {"", "salt", 1, 32},           {"pw", "", 2, 32},
      {"pw", "salt", 4095, 1},       {"pw", "salt", 4096, 33},
      {"pw", "salt", 4097, 100},     {std::string(200, 'k'), std::string(64, 's'), 10, 32},
      {"\xe5\xaf\x86\xe7\xa0\x81", "\x00\x01", 8193, 32},
  };
  for (const auto& c : cases) {
    // OpenSSL writes straight into this buffer, so it must have its full length beforehand.
    std::string want(c.length, '\0');
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), c.iterations, EVP_sha256(),
                                static_cast<int>(c.length),
                                reinterpret_cast<unsigned char*>(want.data())),
              1);
    auto got = pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(hexEncode(got.value()), hexEncode(want)) << c.iterations << " " << c.length;
  }
  // Zero iterations or a zero length is an error, not an empty key.
  EXPECT_FALSE(pbkdf2HmacSha256("pw", "salt", 0, 32).ok());
  EXPECT_FALSE(pbkdf2HmacSha256("pw", "salt", 1, 0).ok());
}

}  // namespace
}  // namespace velmora
