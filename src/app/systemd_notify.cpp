#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace velmora::app {

// A lost notification cannot be helped from here: systemd then times the
// start out, which is the operator's signal.
void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace velmora::app
