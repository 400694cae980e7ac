#include <gtest/gtest.h>

#include "net/mail_address.hpp"

namespace velmora::net {
namespace {

TEST(NormalizeEmail, Cases) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  const std::string local64(64, 'a');
  const std::string at254 = std::string(250, 'a') + "@b.c";
  const std::string at255 = std::string(251, 'a') + "@b.c";
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"  User.Name+Tag@Example.COM \n", "user.name+tag@example.com"},
      {"\xc2\xa0"
       "a@b.c\xe3\x80\x80",
       "a@b.c"},                                                       // NBSP, ideographic space
      {"J\xc3\x9cRGEN@B\xc3\x84R.de", "j\xc3\xbcrgen@b\xc3\xa4r.de"},  // JÜRGEN@BÄR.de
      {"\xe7\x94\xa8\xe6\x88\xb7@example.cn", "\xe7\x94\xa8\xe6\x88\xb7@example.cn"},
      {"a@[127.0.0.1]", "a@[127.0.0.1]"},
      {"a!#$%&'*+/=?^_`{|}~-@b.c", "a!#$%&'*+/=?^_`{|}~-@b.c"},
      {"a@b", "a@b"},
      {at254, at254.c_str()},
      {at255, nullptr},
      {"a@", nullptr},
      {"ab", nullptr},
      {"Name <a@b.c>", nullptr},
      {"<a@b.c>", nullptr},
      {"a@b.c (comment)", nullptr},
      {"(comment)a@b.c", nullptr},
      {"\"a\"@b.c", nullptr},
      {"\"a b\"@b.c", nullptr},
      {"a\t@b.c", nullptr},
      {"a@b.c\tx", nullptr},
      {"a\r\n@b.c", nullptr},
      {"a..b@c.d", nullptr},
      {".a@b.c", nullptr},
      {"a.@b.c", nullptr},
      {"a@b..c", nullptr},
      {"a@b.c.", nullptr},
      {"a b@c.d", nullptr},
      {"a@b@c.d", nullptr},
      {"a,b@c.d", nullptr},
      {"a@b.c, d@e.f", nullptr},
      {"@b.c", nullptr},
      {"a\xff@b.c", nullptr},      // invalid UTF-8
      {"a\xc0\xaf@b.c", nullptr},  // overlong
      {std::string("a\0b@c.d", 7), nullptr},
      // Control and format characters (Unicode Cc, Cf) make lookalikes.
      {"a\xe2\x80\xaemoc.b@c.d", nullptr},  // U+202E right-to-left override
      {"a\xc2\x9b@b.c", nullptr},            // U+009B C1 control
      {"a\xc2\x85" "b@c.d", nullptr},           // U+0085 next line, inside
      {"a\xe2\x80\x8b@b.c", nullptr},        // U+200B zero-width space
      {"\xef\xbb\xbf" "a@b.c", nullptr},     // U+FEFF byte order mark
      {"a\xc2\xad" "b@c.d", nullptr},         // U+00AD soft hyphen
      {"a\x7f@b.c", nullptr},                 // DEL
      {"a\xf3\xa0\x80\x81@b.c", nullptr},    // U+E0001 language tag
      {"a@b\xe2\x81\xa6.c", nullptr},        // U+2066 isolate, in the domain
      {"\xc2\x85" "a@b.c\xc2\x85", "a@b.c"},   // U+0085 at the ends is white space
      {"a\xe2\x80\x90" "b@c.d", "a\xe2\x80\x90" "b@c.d"},  // U+2010 hyphen is visible
  };
  for (const auto& c : cases) {
    auto got = normalizeEmail(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
}

// Accounts made before invisible characters were refused are still named
// by their address on the console; everything else is refused as before.
TEST(NormalizeAccountEmail, KeepsInvisibleCharactersOnly) {
  EXPECT_EQ(normalizeAccountEmail(" A\xe2\x80\xaeMOC.b@c.d "), "a\xe2\x80\xaemoc.b@c.d");
  EXPECT_EQ(normalizeAccountEmail("\xef\xbb\xbf" "a@b.c"), "\xef\xbb\xbf" "a@b.c");
  EXPECT_EQ(normalizeAccountEmail("User@Example.com"), normalizeEmail("User@Example.com"));
  for (const char* refused : {"Name <a@b.c>", "a\t@b.c", "ab", "a\x7f@b.c", "a\xff@b.c"}) {
    EXPECT_FALSE(normalizeAccountEmail(refused)) << refused;
  }
}

// The parser itself understands the full syntax; the normaliser refuses
// everything whose bare address differs from the text.
TEST(ParseMailAddress, FullSyntax) {
  struct Case {
    const char* in;
    const char* bare;  // nullptr: no address
  };
  const Case cases[] = {
      {"a@b.c", "a@b.c"},
      {"Name <a@b.c>", "a@b.c"},
      {"\"Last, First\" <a@b.c>", "a@b.c"},
      {"<a@b.c>", "a@b.c"},
      {"a@b.c (home)", "a@b.c"},
      {"(x (nested)) a@b.c", "a@b.c"},
      {"\"a b\\\"c\"@d.e", "a b\"c@d.e"},
      {"Mr. Smith <a@[10.0.0.1]>", "a@[10.0.0.1]"},
      {"Name <a@b.c", nullptr},
      {"a@b.c>", nullptr},
      {"a@b.c (open", nullptr},
      {"\"open@b.c", nullptr},
      {"a@[b[c]", nullptr},
      {"a@b.c d@e.f", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseMailAddress(c.in);
    if (c.bare) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.bare) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

}  // namespace
}  // namespace velmora::net
