#include "app/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "net/ip.hpp"

namespace velmora::app {

bool isLoopbackListenAddress(const std::string& hostPort) {
  std::string host;
  std::string port;
  if (!net::splitHostPort(hostPort, host, port)) {
    return false;
  }
  auto ip = net::parseIp(host);
  return ip && net::isLoopback(*ip);
}

Result<std::string> defaultDatabasePath() {
  // The usual per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
  std::string dir = env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = env("HOME");
    if (home.empty()) {
      return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    dir = home + "/.config";
  } else if (dir[0] != '/') {
    return Error::make("path in $XDG_CONFIG_HOME is relative");
  }
  return dir + "/VelmoraDev/backend.sqlite";
}

Error makeFolder(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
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
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::make("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace velmora::app
