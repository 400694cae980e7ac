#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/error.hpp"

namespace velmora::api {

// The relay's one operator log line:
// "calvaret_translation_failure stage=%s category=%s database_code=%d".
void logTranslationError(std::string_view stage, const Error& err);

}  // namespace velmora::api
