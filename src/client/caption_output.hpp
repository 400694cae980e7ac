#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/relay_messages.hpp"

// What a translation prints: caption text for people, or one JSON object a
// line for scripts. Called on the I/O thread only.
namespace velmora::client {

struct Totals {
  std::int64_t usedMs = 0;       // charged in this translation
  std::int64_t remainingMs = 0;  // available afterwards
};

class CaptionOutput {
 public:
  virtual ~CaptionOutput() = default;
  // Every message of the service, in arrival order.
  virtual void message(const RelayMessage& m) = 0;
  // Audio sent so far, after each packet.
  virtual void sent(std::int64_t sentMs) = 0;
  // The translation ended with the service's account of it.
  virtual void totals(const Totals& t) = 0;
  // The translation is over, however it ended: nothing volatile stays on
  // the terminal.
  virtual void close() = 0;
};

// Captions on standard output; on a terminal, a sentence still being
// recognised is shown in the status line on standard error (seconds sent,
// allowance left) until it is final.
std::unique_ptr<CaptionOutput> makeTextOutput();
// Every message of the service as one JSON line on standard output.
std::unique_ptr<CaptionOutput> makeJsonOutput();

}  // namespace velmora::client
