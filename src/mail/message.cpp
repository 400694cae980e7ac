#include "mail/message.hpp"

#include "base/crypto.hpp"

namespace velmora::mail {

namespace {

constexpr std::string_view kSubject = "Calvaret 验证码";
constexpr std::string_view kBodyBefore = "你的 Calvaret 验证码是 ";
constexpr std::string_view kBodyAfter = "，10 分钟内有效。\n如果不是你本人操作，请忽略此邮件。\n";
// Mail lines stay short; base64 bodies are cut at 76 characters.
constexpr std::size_t kBodyLineLength = 76;

// One encoded word in UTF-8 with the base64 encoding, so that any mail
// reader shows the Chinese subject.
std::string encodedWord(std::string_view text) { return "=?UTF-8?b?" + base64Encode(text) + "?="; }

}  // namespace

std::string codeMessage(std::string_view from, std::string_view recipient, std::string_view code) {
  std::string body;
  body.append(kBodyBefore).append(code).append(kBodyAfter);
  const std::string encoded = base64Encode(body);

  std::string msg;
  msg.reserve(256 + encoded.size());
  msg.append("From: Calvaret <").append(from).append(">\r\n");
  msg.append("To: <").append(recipient).append(">\r\n");
  msg.append("Subject: ").append(encodedWord(kSubject)).append("\r\n");
  msg.append("MIME-Version: 1.0\r\n");
  msg.append("Content-Type: text/plain; charset=UTF-8\r\n");
  msg.append("Content-Transfer-Encoding: base64\r\n");
  msg.append("\r\n");
  for (std::size_t i = 0; i < encoded.size(); i += kBodyLineLength) {
    msg.append(encoded, i, kBodyLineLength).append("\r\n");
  }
  return msg;
}

}  // namespace velmora::mail
