#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/live_relays.hpp"
#include "engine/stream.hpp"
#include "net/websocket.hpp"
#include "store/repository.hpp"

namespace velmora::api {

// The largest client message a relay reads.
inline constexpr std::size_t kRelayReadLimit = 65536;

// Deadlines of the live relay; tests shorten them.
struct RelayTimeouts {
  std::chrono::milliseconds firstMessage{15000};
  std::chrono::milliseconds idleRead{45000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds progressInterval{2000};
  std::chrono::milliseconds storeAfterEnd{5000};  // EndSession, RecordProviderUsage
  // Pauses between attempts to end a session whose end could not be written.
  std::chrono::milliseconds endRetryFirst{200};
  std::chrono::milliseconds endRetryMax{2000};
};

// Measurement seam for benchmarks: told about every audio packet the relay has
// charged and every engine event it has written to a client.
class RelayObserver {
 public:
  virtual ~RelayObserver() = default;
  // From reading the audio message to the committed charge.
  virtual void packetCharged(std::chrono::nanoseconds elapsed) = 0;
  virtual void eventWritten(const engine::SubtitleEvent& ev) = 0;
};

// Everything a relay uses, handed to it explicitly. It outlives the relay
// (runRelay is awaited to the end), and the references outlive every relay:
// the application closes and awaits the relays (LiveRelays) before it lets
// any of them go.
struct RelayContext {
  store::Repository& store;
  engine::StreamFactory& engine;
  boost::asio::thread_pool& blocking;
  LiveRelays& live;
  std::function<store::Millis()> now;
  RelayTimeouts timeouts;
  RelayObserver* observer = nullptr;
  // Pilot mode: check the pilot audio budget and reserve service audio per packet.
  bool reserveServiceAudio = false;
};

// Runs one live translation over an upgraded socket until it has ended: the
// session is ended in the store and the socket closed on every way out.
boost::asio::awaitable<void> runRelay(const RelayContext& rc, std::shared_ptr<net::WebSocket> ws,
                                      store::User user);

// The client's JSON form of an engine event: keys in field order, "code" and
// "source_text" only when not empty, "speaker_id" only when present; then
// "session_id" when sessionId is given.
std::string subtitleEventJson(const engine::SubtitleEvent& ev,
                              const std::string* sessionId = nullptr);

// The relay's one operator log line:
// "calvaret_translation_failure stage=%s category=%s database_code=%d".
void logTranslationError(std::string_view stage, const Error& err);

}  // namespace velmora::api
