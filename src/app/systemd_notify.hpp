#pragma once

namespace velmora::app {

// Tells systemd (Type=notify) that the listeners are open, and later that
// shutdown has begun. Outside a notify unit (no NOTIFY_SOCKET) both do nothing.
void notifyReady();
void notifyStopping();

}  // namespace velmora::app
