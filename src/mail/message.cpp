/*
 * Builds the text of a mail in two steps. The caller first obtains a stamp with the date and a
 * random identifier, which can fail, and then passes it to the code or test variant, which cannot
 * report an error. Both variants share one function that writes the headers and the base64 body,
 * so their format stays the same.
 */
#include "mail/message.hpp"

#include <ctime>
#include <cstdio>

#include "base/crypto.hpp"

namespace velmora::mail {

namespace {

constexpr std::string_view kSubject = "Calvaret 验证码";
constexpr std::string_view kBodyBefore = "你的 Calvaret 验证码是 ";
constexpr std::string_view kBodyAfter = "，10 分钟内有效。\n如果不是你本人操作，请忽略此邮件。\n";
constexpr std::string_view kTestSubject = "Calvaret 测试邮件";
constexpr std::string_view kTestBody =
    "这是一封 Calvaret 测试邮件：服务的邮件设置可用，登录验证码能够送达。\n";
// Mail lines stay short; base64 bodies are cut at 76 characters.
constexpr std::size_t kBodyLineLength = 76;

// One encoded word in UTF-8 with the base64 encoding, so that any mail
// reader shows the Chinese subject.
std::string encodedWord(std::string_view text) { return "=?UTF-8?b?" + base64Encode(text) + "?="; }

std::string message(std::string_view from, std::string_view recipient, std::string_view subject,
                    std::string_view body, const MessageStamp& stamp) {
  const std::string encoded = base64Encode(body);
  std::string msg;
  msg.reserve(384 + encoded.size());
  // The addresses go into the headers unescaped, so a line break in one would start a header of
  // its own; SMTP::send refuses such recipients before building the message.
  msg.append("From: Calvaret <").append(from).append(">\r\n");
  msg.append("To: <").append(recipient).append(">\r\n");
  msg.append("Subject: ").append(encodedWord(subject)).append("\r\n");
  msg.append("Date: ").append(stamp.date).append("\r\n");
  msg.append("Message-ID: ").append(stamp.messageId).append("\r\n");
  msg.append("MIME-Version: 1.0\r\n");
  msg.append("Content-Type: text/plain; charset=UTF-8\r\n");
  msg.append("Content-Transfer-Encoding: base64\r\n");
  // The empty line ends the headers; without it the body would be read as more of them.
  msg.append("\r\n");
  for (std::size_t i = 0; i < encoded.size(); i += kBodyLineLength) {
    // append stops at the end of the string, so the last line may be shorter: 100 characters give
    // lines of 76 and 24.
    msg.append(encoded, i, kBodyLineLength).append("\r\n");
  }
  return msg;
}

}  // namespace

Result<MessageStamp> stampMessage(std::string_view from,
                                  std::chrono::system_clock::time_point now) {
  // 16 bytes become the 32 hex digits of the identifier. Without random data there is no stamp,
  // and SMTP::send gives up before connecting.
  auto random = randomBytes(16);
  if (!random.ok()) {
    return random.error();
  }
  // Day and month names in English whatever the locale, as the mail format wants.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[64];
  // tm_wday and tm_mon count from 0 and so index the tables directly, while tm_year counts from
  // 1900: 126 prints as 2026. The fixed +0000 is right because gmtime_r yields UTC.
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  // The last "@" is the separator, as a quoted local part may hold another; without any, the whole
  // of from serves as the domain.
  const auto at = from.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? from : from.substr(at + 1);
  MessageStamp stamp;
  stamp.date = date;
  stamp.messageId.append("<").append(hexEncode(random.value())).append("@").append(domain).append(">");
  return stamp;
}

std::string codeMessage(std::string_view from, std::string_view recipient, std::string_view code,
                        const MessageStamp& stamp) {
  std::string body;
  body.append(kBodyBefore).append(code).append(kBodyAfter);
  return message(from, recipient, kSubject, body, stamp);
}

std::string testMessage(std::string_view from, std::string_view recipient,
                        const MessageStamp& stamp) {
  return message(from, recipient, kTestSubject, kTestBody, stamp);
}

}  // namespace velmora::mail
