/*
 * Works out where a user's configuration lives and makes folders closed to other users.
 * makePrivateFolder first runs makeFolder, then checks type, owner and permission of the result.
 * An empty Error means success, and the first failure ends the work.
 */
#include "base/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

Error failed(const char* call, const std::string& path, int err) {
  return Error::make(std::string(call) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> userConfigFolder(std::string_view xdgConfigHome, std::string_view home) {
  if (!xdgConfigHome.empty()) {
    if (xdgConfigHome.front() != '/') {
      return Error::make("path in $XDG_CONFIG_HOME is relative");
    }
    return std::string(xdgConfigHome);
  }
  if (home.empty()) {
    return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  if (home.front() != '/') {
    return Error::make("path in $HOME is relative");
  }
  return std::string(home) + "/.config";
}

Error makeFolder(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting past the last slash yields each ancestor before its child, and no empty prefix for
    // the root: "/a/b" gives "/a", then "/a/b".
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) {
      continue;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error::make("mkdir " + path + ": not a directory");
      }
      continue;
    }
    // Another process may make it meanwhile.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return failed("mkdir", path, errno);
    }
  }
  return {};
}

Error makePrivateFolder(const std::string& dir) {
  if (Error e = makeFolder(dir)) {
    return e;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    return failed("stat", dir, errno);
  }
  // stat follows links, so the owner checked is that of the folder a link leads to.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error::make(dir + " is not a folder of yours");
  }
  // A folder that existed with 0755, say, is narrowed here; makeFolder left it alone.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return failed("chmod", dir, errno);
  }
  return {};
}

}  // namespace velmora
