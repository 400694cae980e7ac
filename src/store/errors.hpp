#pragma once

#include "base/error.hpp"

// Sentinel errors of the store, compared by identity; each one's text is its
// machine code, except ErrLockLost's, which is the operator's message.
namespace velmora::store {

extern const Error ErrCooldown;        // "code_cooldown"
extern const Error ErrInvalidCode;     // "invalid_code"
extern const Error ErrUnauthorized;    // "unauthorized"
extern const Error ErrRateLimited;     // "rate_limited"
extern const Error ErrNoQuota;         // "quota_exhausted"
extern const Error ErrSessionActive;   // "session_active"
extern const Error ErrSessionClosed;   // "session_closed"
extern const Error ErrServiceBusy;     // "service_busy"
extern const Error ErrServicePaused;   // "service_paused"
extern const Error ErrPilotBudget;     // "pilot_audio_budget_exhausted"
extern const Error ErrBudgetMissing;   // "pilot_audio_budget_not_configured"
// A stored daily aggregate of retired usage that does not parse.
extern const Error ErrRetiredDayInvalid;  // "retired_day_invalid"
// Another backend owns the database (PostgreSQL's one-instance lock).
extern const Error ErrLockLost;        // "another Velmora backend already owns this database"

}  // namespace velmora::store
