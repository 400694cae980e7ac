#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/store.hpp"

// The signed deletion journal: its records, their JSON, and the keyed digests
// of the journal and of deleted addresses.
namespace velmora::privacy {

using store::Millis;

// One recorded account deletion: "user_id", "email_hmac", "deleted_at".
using DeletionEvent = store::Store::Deletion;

// The only journal version this service writes and reads.
inline constexpr std::int64_t kJournalVersion = 1;

// The journal's content (JSON members in this order).
struct DeletionJournal {
  std::int64_t version = kJournalVersion;  // "version"
  Millis updatedAt = 0;                    // "updated_at": the last change of the journal
  Millis lastDeletedAt = 0;                // "last_deleted_at": never lowered
  std::vector<DeletionEvent> events;       // "events": not yet released, in recorded order
};

// The file: the journal's JSON bytes in standard base64 and their MAC in hex.
struct SignedJournal {
  std::string payload;    // "payload"
  std::string signature;  // "signature"
};

// Purpose labels in front of every MAC input, so that a journal signature can
// never pass for an address digest or the other way round. Installations that
// read each other's journals must use the same texts: never change them.
inline constexpr std::string_view kJournalLabel{"velmora-privacy-journal-mac1\0", 29};
inline constexpr std::string_view kEmailLabel{"velmora-deleted-email-v01\0", 26};
static_assert(kJournalLabel.size() == 29 && kJournalLabel.back() == '\0');
static_assert(kEmailLabel.size() == 26 && kEmailLabel.back() == '\0');

// HMAC-SHA-256 of the label and the payload bytes: 32 raw bytes.
std::string journalMac(std::string_view key, std::string_view payload);
// HMAC-SHA-256 of the label and a normalised address: 64 lower-case hex digits.
std::string emailMac(std::string_view key, std::string_view email);

// Compact JSON, members in declaration order.
std::string encodeJournal(const DeletionJournal& j);
std::string encodeSignedJournal(const SignedJournal& s);
// Unknown members are ignored, missing ones read as zero values; a member of
// the wrong type is an error.
Result<DeletionJournal> parseJournal(std::string_view json);
Result<SignedJournal> parseSignedJournal(std::string_view json);

// How far the operators' two sets of backups are confirmed free of deleted
// data, from the acknowledgment file they keep beside the journal.
struct BackupCutoffs {
  Millis server = 0;  // "server_cutoff"
  Millis mac = 0;     // "mac_cutoff"
};
// One JSON object; missing members count as 0, unknown ones are ignored, a
// member that is not a 64-bit integer is an error.
Result<BackupCutoffs> parseBackupCutoffs(std::string_view json);

// The file bytes of a journal signed with key.
std::string signJournal(std::string_view key, const DeletionJournal& j);
// Verifies file bytes: the signature over exactly the carried payload bytes
// (ErrJournalIntegrity), then the version (ErrUnknownJournal). Parse and
// base64 errors are returned as they are.
Result<DeletionJournal> openJournal(std::string_view key, std::string_view file);


}  // namespace velmora::privacy
