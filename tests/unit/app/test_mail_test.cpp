/*
 * Sends the operator's test message to an SMTP peer set up per case, then checks two things: the
 * text of the returned Error and the events the peer logged. The first test calls sendTestMail
 * directly with a settings struct. The second goes through runAdminTool, with a lookup function
 * standing in for the environment, and checks exit status and output. The peer's connect count
 * shows which refusals happen before the network is used.
 */
#include "app/test_mail.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/admin_tool.hpp"
#include "mail/failure.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::app {
namespace {

using mail::test::PeerConfig;
using mail::test::SmtpPeer;
using mail::test::TestCa;

// The mode is a separate argument from the peer's own, so a case can make the two disagree, as a
// starttls client against a plain peer does.
Config::Pilot settingsFor(const SmtpPeer& peer, const std::string& mode) {
  Config::Pilot p;
  p.smtpPassword = mail::test::kPeerPassword;
  p.smtpAddress = peer.address();
  p.smtpMode = mode;
  p.smtpFrom = "velmora@example.com";
  p.smtpUser = mail::test::kPeerUser;
  p.smtpCaFile = TestCa::get().caFile();
  return p;
}

// The operator's check of the mail settings: one message through the same
// exchange as a code, and a word for what went wrong.
TEST(SendTestMail, DeliversOrNamesTheCause) {
  SmtpPeer good({.mode = "starttls"});
  EXPECT_EQ(sendTestMail(settingsFor(good, "starttls"), " Ops@Example.com ").text(), "");
  ASSERT_TRUE(good.hasEvent("mail velmora@example.com ops@example.com tls=1 mail-1.eml"))
      << good.log();
  EXPECT_EQ(mail::test::parsedMail(good.mailFile("mail-1.eml")).at("subject"),
            "Calvaret 测试邮件");

  struct Case {
    PeerConfig peer;
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {{.mode = "tls", .cert = "stranger"}, "tls", "certificate_untrusted"},
      {{.mode = "plain"}, "starttls", "starttls_unavailable"},
      {{.mode = "starttls", .refuse = "recipient"}, "starttls", "recipient_refused"},
  };
  for (const auto& c : cases) {
    SmtpPeer bad(c.peer);
    Error err = sendTestMail(settingsFor(bad, c.mode), "ops@example.com");
    EXPECT_EQ(err.text(), c.want) << bad.log();
    // The same word has to come back twice: as the error's text and as the name of the failure
    // derived from that error.
    EXPECT_EQ(mail::failureName(mail::failureOf(err)), c.want);
  }

  // Settings the service would refuse at start-up are refused alike, before
  // any connection; so is an address that is not one.
  Config::Pilot noCa = settingsFor(good, "starttls");
  noCa.smtpCaFile = "/nonexistent/ca.pem";
  EXPECT_EQ(sendTestMail(noCa, "ops@example.com").text(),
            "VELMORA_SMTP_CA_FILE 指向的文件不存在或不可读");
  EXPECT_EQ(sendTestMail(settingsFor(good, "starttls"), "Ops <ops@example.com>").text(),
            "收件地址无效");
  // One connect is the delivery at the top. The two refused calls held this peer's settings as
  // well and added none.
  EXPECT_EQ(good.countEvents("connect"), 1u) << good.log();
}

// velmora-admin send-test-mail reads the settings from the environment as
// velmorad does, and answers with one line and its exit status.
TEST(SendTestMail, TheAdminToolUsesTheServicesEnvironment) {
  SmtpPeer good({.mode = "starttls"});
  SmtpPeer bad({.mode = "starttls", .refuse = "recipient"});
  auto env = [](const SmtpPeer& peer, bool pilot) -> Env {
    std::map<std::string, std::string> vars{
        {"VELMORA_SMTP_ADDRESS", peer.address()},
        {"VELMORA_SMTP_MODE", "starttls"},
        {"VELMORA_SMTP_FROM", "velmora@example.com"},
        {"VELMORA_SMTP_USER", mail::test::kPeerUser},
        {"VELMORA_SMTP_PASSWORD", mail::test::kPeerPassword},
        {"VELMORA_SMTP_CA_FILE", TestCa::get().caFile()}};
    if (pilot) {
      vars.emplace("VELMORA_PILOT", "1");
    }
    // The map is captured by value because it is local to this call, while the returned function
    // outlives it. A name that is not set reads as an empty string.
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  struct Case {
    const SmtpPeer& peer;
    bool pilot;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {good, true, {"send-test-mail", "ops@example.com"}, kToolOk, "sent\n"},
      {bad, true, {"send-test-mail", "ops@example.com"}, kToolFailed,
       "velmora-admin: not sent: recipient_refused\n"},
      {good, false, {"send-test-mail", "ops@example.com"}, kToolFailed, "VELMORA_PILOT=1"},
      {good, true, {"send-test-mail"}, kToolUsage, "send-test-mail ADDRESS"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runAdminTool(c.args, env(c.peer, c.pilot), out, err), c.status) << err.str();
    // Both streams are searched as one text and for a part of it, so a row does not fix which
    // stream carries the line.
    EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos)
        << out.str() << err.str();
  }
  // Of the three rows given this peer, the ones lacking the pilot flag or the address stop before
  // connecting.
  EXPECT_EQ(good.countEvents("connect"), 1u) << good.log();
}

}  // namespace
}  // namespace velmora::app
