/*
 * Builds each stamped line in local memory and passes it straight to the descriptor, sharing no
 * buffer between callers.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace velmora {

void logLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take fewer bytes than asked; the loop then continues with the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) {
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace velmora
