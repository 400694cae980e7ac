/*
 * Checks the verification mail byte for byte and the stamp that supplies its date and message id.
 * codeMessage() takes the stamp as an argument, so a fixed one makes its output repeatable, while
 * stampMessage() is tested separately because its ids differ on each call.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.hpp"
#include "mail/message.hpp"

namespace velmora::mail {
namespace {

// Written out by hand from the mail format, so that any drift in a header,
// a line break or the subject's encoding shows.
const std::string kExpected =
    "From: Calvaret <noreply@velmora.test>\r\n"
    "To: <user@example.com>\r\n"
    "Subject: =?UTF-8?b?Q2FsdmFyZXQg6aqM6K+B56CB?=\r\n"
    "Date: Tue, 15 Dec 2026 06:05:16 +0000\r\n"
    "Message-ID: <0123456789abcdef0123456789abcdef@velmora.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "5L2g55qEIENhbHZhcmV0IOmqjOivgeeggeaYryAwNDI5MTfvvIwxMCDliIbpkp/lhoXmnInmlYjj\r\n"
    "gIIK5aaC5p6c5LiN5piv5L2g5pys5Lq65pON5L2c77yM6K+35b+955Wl5q2k6YKu5Lu244CCCg==\r\n";

const MessageStamp kStamp{"Tue, 15 Dec 2026 06:05:16 +0000",
                          "<0123456789abcdef0123456789abcdef@velmora.test>"};

TEST(CodeMessage, ExactBytes) {
  EXPECT_EQ(codeMessage("noreply@velmora.test", "user@example.com", "042917", kStamp), kExpected);
}

TEST(MessageStamp, DateInUtcAndAFreshIdAtTheSendersDomain) {
  using namespace std::chrono;
  // Day and month names and zero padding, whatever the process locale.
  const sys_seconds when = sys_days{year{2026} / December / 15} + hours{6} + minutes{5} + seconds{16};
  auto a = stampMessage("noreply@mail.velmora.test", when);
  auto b = stampMessage("noreply@mail.velmora.test", when);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->date, "Tue, 15 Dec 2026 06:05:16 +0000");
  EXPECT_EQ(stampMessage("a@b.c", sys_days{year{2024} / January / 1})->date,
            "Mon, 01 Jan 2024 00:00:00 +0000");
  // The parts are "<", 32 characters of id, "@", the 17 characters of the domain and ">", 52 in
  // all. The "@" is therefore at index 33.
  EXPECT_EQ(a->messageId.size(), 1 + 32 + 1 + 17 + 1) << a->messageId;
  EXPECT_EQ(a->messageId.substr(33), "@mail.velmora.test>");
  // Both stamps use the same second, so the id cannot depend on the time alone.
  EXPECT_NE(a->messageId, b->messageId);
}

TEST(CodeMessage, BodyIsTwoLinesOfBase64HoldingTheCode) {
  for (const std::string code : {"000000", "999999", "123456"}) {
    const std::string msg = codeMessage("a@b.c", "d@e.f", code, kStamp);
    // The first empty line ends the headers; adding 4 steps over its two line breaks.
    const auto start = msg.find("\r\n\r\n") + 4;
    const std::string body = msg.substr(start);
    // A six-digit code makes the text 112 bytes of UTF-8, which is 38 groups of three and so 152
    // base64 characters: exactly two lines of 76, each followed by a line break.
    ASSERT_EQ(body.size(), 76 + 2 + 76 + 2) << code;
    EXPECT_EQ(body.substr(76, 2), "\r\n");
    EXPECT_EQ(body.substr(154), "\r\n");
    std::string text;
    // The second line starts at 78, after the first line and its break, so the decoder gets base64
    // without line breaks.
    ASSERT_TRUE(base64Decode(body.substr(0, 76) + body.substr(78, 76), text));
    EXPECT_EQ(text, "你的 Calvaret 验证码是 " + code +
                        "，10 分钟内有效。\n如果不是你本人操作，请忽略此邮件。\n");
  }
}

}  // namespace
}  // namespace velmora::mail
