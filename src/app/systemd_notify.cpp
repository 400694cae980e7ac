#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace velmora::app {

// A lost notification cannot be helped from here: systemd then times the
// start out, which is the operator's signal.
void notifyReady() { (void)sd_notify(0, "READY=1\nSTATUS=serving"); }

void notifyStandby() {
  (void)sd_notify(0, "READY=1\nSTATUS=standby: waiting for the database lock");
}

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace velmora::app
