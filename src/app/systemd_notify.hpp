#pragma once

namespace velmora::app {

// Tells systemd (Type=notify) that the listeners are open, and later that
// shutdown has begun. Outside a notify unit (no NOTIFY_SOCKET) these do nothing.
void notifyReady();
void notifyStopping();
// A standby has started once it waits for the database's lock, which may be
// for ever: systemd must not time its start out. The status line says it waits
// until notifyReady says it serves.
void notifyStandby();

}  // namespace velmora::app
