#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// Folders that hold a user's own data: where they are, and making them so
// that nobody else can enter what is created.
namespace velmora {

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config, from
// the two variables' values (empty counts as unset). A relative value is
// refused rather than skipped: the folder would depend on the working
// directory.
Result<std::string> userConfigFolder(std::string_view xdgConfigHome, std::string_view home);

// Creates dir and its missing ancestors, each with permission 0700; folders
// that exist already are left as they are. Symbolic links to folders are
// followed. Fails when a part of the path exists and is no folder.
Error makeFolder(const std::string& dir);

// makeFolder, for a folder of this program's own that holds secrets: the
// folder must then belong to the effective user, and is set to exactly 0700
// when its permission is anything else.
Error makePrivateFolder(const std::string& dir);

}  // namespace velmora
