/*
 * Defines the fixed error values of the privacy code, which callers tell apart with Error::is. The
 * comparison is by identity, so code must return these very objects: an Error made elsewhere with
 * the same text, as journal.cpp makes its parse errors, would not match.
 */
#include "privacy/errors.hpp"

namespace velmora::privacy {

const Error ErrInvalidConfiguration = Error::make("invalid privacy journal configuration");
const Error ErrJournalMissing = Error::make("deletion journal missing");
const Error ErrUnsafeJournal = Error::make("unsafe privacy journal");
const Error ErrJournalIntegrity = Error::make("privacy journal integrity failure");
const Error ErrUnknownJournal = Error::make("unknown privacy journal");
const Error ErrSnapshotPredates = Error::make("snapshot predates expired deletion protection");
const Error ErrJournalRolledBack = Error::make("privacy journal older than the database");
const Error ErrJournalFull = Error::make("privacy journal full");
const Error ErrProtectionUnavailable = Error::make("privacy protection unavailable");
const Error ErrUnsafeAcknowledgment = Error::make("unsafe privacy backup acknowledgment");
const Error ErrAccountChanged = Error::make("account changed");

}  // namespace velmora::privacy
