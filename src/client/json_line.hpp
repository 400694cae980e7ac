#pragma once

#include <boost/json/value.hpp>
#include <string>

// JSON written for scripts that may show it on a terminal.
namespace velmora::client {

// The compact JSON text of a value, with every control character escaped:
// C0 as the serializer does, and DEL and the C1 controls (U+007F-U+009F) as
// \u007f to \u009f, which a terminal would otherwise take as commands.
std::string safeJson(const boost::json::value& value);

}  // namespace velmora::client
