#pragma once

#include "base/error.hpp"

// Errors of the deletion journal and of account deletion, compared by identity.
namespace velmora::privacy {

// The journal path is not absolute, or the key is shorter than 32 bytes.
extern const Error ErrInvalidConfiguration;  // "invalid privacy journal configuration"
// No journal file, while the database records deletions.
extern const Error ErrJournalMissing;        // "deletion journal missing"
// Not a regular file, readable or writable by group or others, or too large.
extern const Error ErrUnsafeJournal;         // "unsafe privacy journal"
// The signature is not hexadecimal or does not match the payload.
extern const Error ErrJournalIntegrity;      // "privacy journal integrity failure"
// A journal version this service does not read.
extern const Error ErrUnknownJournal;        // "unknown privacy journal"
// The database predates the latest deletion, whose entry was already released.
extern const Error ErrSnapshotPredates;      // "snapshot predates expired deletion protection"
// The database records a deletion the journal does not hold: the journal
// was rolled back to an older copy or replaced by another one.
extern const Error ErrJournalRolledBack;     // "privacy journal older than the database"
// One more entry would make the journal larger than the service reads back.
extern const Error ErrJournalFull;           // "privacy journal full"
// The journal has not been verified: nothing may be deleted.
extern const Error ErrProtectionUnavailable; // "privacy protection unavailable"
// The backup acknowledgment file is not a regular file, is open to group or
// others, or is too large.
extern const Error ErrUnsafeAcknowledgment;  // "unsafe privacy backup acknowledgment"
// The address now belongs to another account than the one the operator saw.
extern const Error ErrAccountChanged;        // "account changed"

}  // namespace velmora::privacy
