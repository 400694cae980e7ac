#pragma once

#include "base/error.hpp"
#include "client/options.hpp"

// velmora translate.
namespace velmora::client {

// Opens the audio, signs the WebSocket in (refreshing the access token when
// it has expired or the service refuses it) and runs the translation.
Error runTranslate(const Options& options);

}  // namespace velmora::client
