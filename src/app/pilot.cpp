/*
 * Turns the pilot settings into a PilotSetup, stopping at the first one refused. The audio budget
 * goes to the store before the invitations, pepper and mail settings are looked at, so a later
 * refusal does not undo it. buildMailer is the last step and also works alone, without a store.
 */
#include "app/pilot.hpp"

#include <charconv>

#include "api/invitations.hpp"
#include "base/crypto.hpp"
#include "mail/smtp.hpp"

namespace velmora::app {

namespace {

// The largest count of minutes whose milliseconds fit a signed 64-bit integer.
constexpr std::int64_t kMaxPilotMinutes = 153722867280912;
constexpr std::chrono::seconds kBudgetDeadline{5};

std::optional<std::int64_t> parseMinutes(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be one number: "90x" stops at the x and is refused, as are "+90", " 90"
  // and "0".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1 ||
      v > kMaxPilotMinutes) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

Result<PilotSetup> preparePilot(const Config::Pilot& p, store::Store& store) {
  auto minutes = parseMinutes(p.totalAudioMinutes);
  if (!minutes) {
    return Error::make("邀请测试必须设置正整数 VELMORA_PILOT_TOTAL_AUDIO_MINUTES");
  }
  // 90 minutes become 5400000 milliseconds; the upper limit in parseMinutes keeps this product
  // from overflowing.
  if (Error e = store.ensurePilotAudioBudget(Ctx::withTimeout(kBudgetDeadline), *minutes * 60000)) {
    return Error::wrap("测试总音频上限配置失败：", e);
  }

  // The invitation file decides who may sign in; serving reads it the same way.
  auto invited = api::readInvitations(p.inviteFile);
  if (!invited.ok()) {
    const Error& e = invited.error();
    if (e.is(api::ErrInvitationFileMissing) || e.is(api::ErrInvitationFileUnsafe)) {
      return Error::make("邀请名单须是仅当前用户可读的普通文件（chmod 600）");
    }
    if (e.is(api::ErrInvitationFileTooLarge)) {
      return Error::make("邀请名单文件不能超过 1 MiB");
    }
    return Error::make("邀请名单文件不可读");
  }
  PilotSetup setup;
  setup.invited = std::move(invited.value());

  if (!base64Decode(p.pepperB64, setup.pepper)) {
    return Error::make("验证码密钥必须是 Base64");
  }
  auto mailer = buildMailer(p);
  if (!mailer.ok()) {
    return mailer.error();
  }
  setup.mailer = std::move(mailer.value());
  return setup;
}

Result<std::unique_ptr<mail::SMTP>> buildMailer(const Config::Pilot& p) {
  std::string password = p.smtpPassword;
  // The Base64 form, when set, replaces the plain password; base64Decode clears its output first,
  // so nothing of the plain one remains.
  if (!p.smtpPasswordB64.empty() && !base64Decode(p.smtpPasswordB64, password)) {
    return Error::make("邮件密码编码无效");
  }
  mail::SMTPOptions options;
  options.caFile = p.smtpCaFile;
  auto mailer = mail::newSMTP(p.smtpAddress, p.smtpMode, p.smtpFrom, p.smtpUser,
                              std::move(password), std::move(options));
  // The two CA file cases come before the general refusal, which would otherwise catch them and
  // not name the setting.
  if (mailer.error().is(mail::ErrCaFileUnreadable)) {
    return Error::make("VELMORA_SMTP_CA_FILE 指向的文件不存在或不可读");
  }
  if (mailer.error().is(mail::ErrCaFileNoCertificate)) {
    return Error::make("VELMORA_SMTP_CA_FILE 中没有 PEM 格式的证书");
  }
  if (!mailer.ok()) {
    return Error::wrap("邮件配置无效：", mailer.error());
  }
  return std::move(mailer.value());
}

}  // namespace velmora::app
