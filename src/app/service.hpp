#pragma once

namespace velmora::app {

// The whole life of the process: start-up from the environment, serving, and
// shutdown on SIGINT or SIGTERM. Returns the exit status.
int run();

}  // namespace velmora::app
