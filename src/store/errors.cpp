/*
 * Defines the shared error objects once for the whole program, so that each file including the
 * header refers to the same object when it compares errors.
 */
#include "store/errors.hpp"

namespace velmora::store {

const Error ErrCooldown = Error::make("code_cooldown");
const Error ErrInvalidCode = Error::make("invalid_code");
const Error ErrUnauthorized = Error::make("unauthorized");
const Error ErrRateLimited = Error::make("rate_limited");
const Error ErrNoQuota = Error::make("quota_exhausted");
const Error ErrSessionActive = Error::make("session_active");
const Error ErrSessionClosed = Error::make("session_closed");
const Error ErrServiceBusy = Error::make("service_busy");
const Error ErrServicePaused = Error::make("service_paused");
const Error ErrPilotBudget = Error::make("pilot_audio_budget_exhausted");
const Error ErrBudgetMissing = Error::make("pilot_audio_budget_not_configured");
const Error ErrRetiredDayInvalid = Error::make("retired_day_invalid");
// Returned when a start finds the lock taken, and by keepLock when another backend took it
// meanwhile.
const Error ErrLockLost = Error::make("another Velmora backend already owns this database");

}  // namespace velmora::store
