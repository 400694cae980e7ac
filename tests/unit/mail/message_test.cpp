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
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "5L2g55qEIENhbHZhcmV0IOmqjOivgeeggeaYryAwNDI5MTfvvIwxMCDliIbpkp/lhoXmnInmlYjj\r\n"
    "gIIK5aaC5p6c5LiN5piv5L2g5pys5Lq65pON5L2c77yM6K+35b+955Wl5q2k6YKu5Lu244CCCg==\r\n";

TEST(CodeMessage, ExactBytes) {
  EXPECT_EQ(codeMessage("noreply@velmora.test", "user@example.com", "042917"), kExpected);
}

TEST(CodeMessage, BodyIsTwoLinesOfBase64HoldingTheCode) {
  for (const std::string code : {"000000", "999999", "123456"}) {
    const std::string msg = codeMessage("a@b.c", "d@e.f", code);
    const auto start = msg.find("\r\n\r\n") + 4;
    const std::string body = msg.substr(start);
    ASSERT_EQ(body.size(), 76 + 2 + 76 + 2) << code;
    EXPECT_EQ(body.substr(76, 2), "\r\n");
    EXPECT_EQ(body.substr(154), "\r\n");
    std::string text;
    ASSERT_TRUE(base64Decode(body.substr(0, 76) + body.substr(78, 76), text));
    EXPECT_EQ(text, "你的 Calvaret 验证码是 " + code +
                        "，10 分钟内有效。\n如果不是你本人操作，请忽略此邮件。\n");
  }
}

}  // namespace
}  // namespace velmora::mail
