/*
 * Turns the deletion journal into signed file bytes and back, and reads the backup cutoffs.
 * Writing goes from the journal to inner JSON, a MAC over those bytes, then an outer JSON object
 * holding both as text. Reading undoes the layers in reverse and parses the inner JSON only once
 * its MAC matches. No state is kept: the key comes with each call, and comparing a journal with
 * the database is left to Privacy.
 */
#include "privacy/journal.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/crypto.hpp"
#include "privacy/errors.hpp"

namespace velmora::privacy {

namespace {

namespace json = boost::json;

// Each file's errors name it.
constexpr std::string_view kJournalFile = "privacy journal";
constexpr std::string_view kAcknowledgment = "privacy backup acknowledgment";

// A missing or null member leaves out as it is.
Error readInt(const json::object& obj, std::string_view name, std::int64_t& out,
              std::string_view file = kJournalFile) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  // Boost.JSON stores 9223372036854775808 as unsigned and 1.0 or 1e3 as double, so all three are
  // refused here, not converted.
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  return Error::make(std::string(file) + ": " + std::string(name) + " is not a 64-bit integer");
}

Error readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (!v->is_string()) {
    return Error::make("privacy journal: " + std::string(name) + " is not a string");
  }
  out = std::string(v->get_string());
  return {};
}

// Malformed text comes back as an Error through ec, not as an exception; that includes empty input
// and anything but whitespace after the value.
Result<json::object> parseObject(std::string_view text, std::string_view file = kJournalFile) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    return Error::make(std::string(file) + ": " + ec.message());
  }
  if (!v.is_object()) {
    return Error::make(std::string(file) + ": not a JSON object");
  }
  return std::move(v.get_object());
}


}  // namespace

std::string journalMac(std::string_view key, std::string_view payload) {
  std::string input(kJournalLabel);
  input.append(payload);
  return hmacSha256(key, input);
}

// Hex because the digest travels as a JSON string and is matched as text by the guard that Privacy
// publishes. Another spelling of an address gives another digest, so callers normalise first.
std::string emailMac(std::string_view key, std::string_view email) {
  std::string input(kEmailLabel);
  input.append(email);
  return hexEncode(hmacSha256(key, input));
}


std::string encodeJournal(const DeletionJournal& j) {
  json::array events;
  events.reserve(j.events.size());
  for (const auto& e : j.events) {
    json::object o;
    o["user_id"] = e.userId;
    o["email_hmac"] = e.emailHmac;
    o["deleted_at"] = e.deletedAt;
    events.push_back(std::move(o));
  }
  json::object o;
  o["version"] = j.version;
  o["updated_at"] = j.updatedAt;
  o["last_deleted_at"] = j.lastDeletedAt;
  o["events"] = std::move(events);
  return json::serialize(o);
}

std::string encodeSignedJournal(const SignedJournal& s) {
  json::object o;
  o["payload"] = s.payload;
  o["signature"] = s.signature;
  return json::serialize(o);
}

Result<DeletionJournal> parseJournal(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj.ok()) {
    return obj.error();
  }
  DeletionJournal j;
  // The struct defaults to the current version; zeroed here, a payload without "version" ends as
  // ErrUnknownJournal in openJournal and does not pass for version 1.
  j.version = 0;
  for (const auto& [name, target] : {std::pair{"version", &j.version},
                                     std::pair{"updated_at", &j.updatedAt},
                                     std::pair{"last_deleted_at", &j.lastDeletedAt}}) {
    if (Error e = readInt(obj.value(), name, *target)) {
      return e;
    }
  }
  // No events is a valid, empty journal; one malformed event below fails the whole parse, so no
  // entry is silently dropped.
  const json::value* events = obj->if_contains("events");
  if (events == nullptr || events->is_null()) {
    return j;
  }
  if (!events->is_array()) {
    return Error::make("privacy journal: events is not an array");
  }
  for (const json::value& v : events->get_array()) {
    if (!v.is_object()) {
      return Error::make("privacy journal: an event is not an object");
    }
    DeletionEvent e;
    if (Error err = readString(v.get_object(), "user_id", e.userId)) {
      return err;
    }
    if (Error err = readString(v.get_object(), "email_hmac", e.emailHmac)) {
      return err;
    }
    if (Error err = readInt(v.get_object(), "deleted_at", e.deletedAt)) {
      return err;
    }
    j.events.push_back(std::move(e));
  }
  return j;
}

Result<SignedJournal> parseSignedJournal(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj.ok()) {
    return obj.error();
  }
  SignedJournal s;
  if (Error e = readString(obj.value(), "payload", s.payload)) {
    return e;
  }
  if (Error e = readString(obj.value(), "signature", s.signature)) {
    return e;
  }
  return s;
}

// The MAC covers the raw JSON, not its base64 text. Base64 makes 400 characters of 300 bytes, and
// the size limit in saveJournal applies to this larger result.
std::string signJournal(std::string_view key, const DeletionJournal& j) {
  const std::string payload = encodeJournal(j);
  return encodeSignedJournal({base64Encode(payload), hexEncode(journalMac(key, payload))});
}

Result<DeletionJournal> openJournal(std::string_view key, std::string_view file) {
  auto s = parseSignedJournal(file);
  if (!s.ok()) {
    return s.error();
  }
  std::string payload;
  if (!base64Decode(s->payload, payload)) {
    return Error::make("privacy journal: illegal base64 data in payload");
  }
  std::string signature;
  if (!hexDecode(s->signature, signature)) {
    return ErrJournalIntegrity;
  }
  // The bytes as carried are what was signed: never re-serialise before checking.
  if (!constantTimeEqual(journalMac(key, payload), signature)) {
    return ErrJournalIntegrity;
  }
  // The version is looked at only after a full parse, so a version that changes a known member's
  // type shows up as a parse error, not as ErrUnknownJournal.
  auto j = parseJournal(payload);
  if (!j.ok()) {
    return j.error();
  }
  if (j->version != kJournalVersion) {
    return ErrUnknownJournal;
  }
  return j;
}

// A cutoff left at 0 holds releases back, since cleanup takes the smallest bound: with
// server_cutoff 5000 and no mac_cutoff, an entry deleted at 4000 stays.
Result<BackupCutoffs> parseBackupCutoffs(std::string_view text) {
  auto obj = parseObject(text, kAcknowledgment);
  if (!obj.ok()) {
    return obj.error();
  }
  BackupCutoffs c;
  for (const auto& [name, target] :
       {std::pair{"server_cutoff", &c.server}, std::pair{"mac_cutoff", &c.mac}}) {
    if (Error e = readInt(obj.value(), name, *target, kAcknowledgment)) {
      return e;
    }
  }
  return c;
}

}  // namespace velmora::privacy
