#pragma once

#include <string_view>

namespace velmora {

// Writes one line to standard error, prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Safe from any thread; each line is one write.
void logLine(std::string_view text);

}  // namespace velmora
