#pragma once

#include <string_view>

namespace velmora::app {

// What an instance is doing with the database it shares: the active one holds
// the one-instance lock and serves; a standby (VELMORA_STANDBY=1) waits for
// that lock with no listener open, and becomes active when it takes it.
enum class Role { active, standby };

constexpr std::string_view roleName(Role r) { return r == Role::active ? "active" : "standby"; }

}  // namespace velmora::app
