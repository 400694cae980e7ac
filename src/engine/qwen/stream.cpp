/*
 * Opens the provider's WebSocket, configures the session, sends audio as JSON messages and shuts
 * the stream down. Factory::start runs Stream::open on a new strand, which connects, completes the
 * handshake and only then starts the receive loop, so the socket has one reader at a time. Later
 * writes take turns through writers_. close() sends the finish message in its own turn and then
 * waits for done_, which the end of the receive loop sets.
 */
#include "engine/qwen/stream.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "engine/qwen/json_read.hpp"
#include "engine/qwen/models.hpp"

namespace velmora::engine::qwen {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The JSON is joined by hand around the audio; this works because base64 text has no character
// that JSON must escape.
constexpr std::string_view kAppendPrefix = R"({"type":"input_audio_buffer.append","audio":")";
constexpr std::string_view kAppendSuffix = R"("})";
constexpr std::string_view kFinishMessage = R"({"type":"session.finish"})";

// The audio message with the PCM in standard padded base64, built in one buffer.
std::string appendMessage(std::string_view pcm) {
  // Every 3 bytes, or a remainder of 1 or 2, become 4 characters: 3200 bytes make 1067 groups and
  // 4268 characters.
  const std::size_t encoded = 4 * ((pcm.size() + 2) / 3);
  std::string msg;
  // One more byte for the terminating NUL that EVP_EncodeBlock writes.
  msg.resize(kAppendPrefix.size() + encoded + 1);
  msg.replace(0, kAppendPrefix.size(), kAppendPrefix);
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(msg.data() + kAppendPrefix.size()),
                  reinterpret_cast<const unsigned char*>(pcm.data()), static_cast<int>(pcm.size()));
  // Drops the NUL, which would otherwise end up inside the JSON string before the closing quote.
  msg.resize(kAppendPrefix.size() + encoded);
  msg.append(kAppendSuffix);
  return msg;
}

// The connection details from the endpoint and the provider model.
Result<Target> targetFor(const Settings& settings, std::string_view model) {
  auto parsed = boost::urls::parse_uri(settings.endpoint);
  if (!parsed) {
    return Error::make(parsed.error().message());
  }
  boost::urls::url url = *parsed;
  // The target carries the API key, so an unencrypted ws URL is refused.
  if (url.scheme() != "wss") {
    return Error::make("Qwen endpoint is not a wss URL");
  }
  // Replaces a model parameter already in the URL and keeps the other query parameters.
  url.params().set("model", model);
  Target t;
  // host_address gives an IPv6 host without brackets, while the header form below keeps them,
  // along with a port if the URL names one.
  t.host = url.host_address();
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.hostHeader = url.encoded_host_and_port();
  t.path = url.encoded_target();
  // A URL without a path yields a target such as "?model=x", which is no valid request target
  // until it becomes "/?model=x".
  if (t.path.empty() || t.path.front() != '/') {
    t.path.insert(0, "/");
  }
  t.apiKey = settings.apiKey;
  return t;
}

// co_spawn needs a default-constructible result, which Result is not.
asio::awaitable<std::pair<std::shared_ptr<Stream>, Error>> openPair(
    std::shared_ptr<const Settings> settings, Ctx ctx, StartConfig config, Strand strand) {
  auto opened = co_await Stream::open(std::move(settings), std::move(ctx), std::move(config),
                                      std::move(strand));
  co_return std::pair{opened.value(), opened.error()};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TranslationStream>>> Factory::start(
    const Ctx& ctx, const StartConfig& config) {
  // The connection lives on a strand of the caller's own executor, so on the
  // caller's I/O thread: the relay's audio and the provider's events reach
  // each other without a hop to another thread.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Built apart from the co_await: GCC 12 mishandles temporaries with captures there.
  auto opening = openPair(settings_, ctx, config, strand);
  // The caller is suspended until the whole opening has finished on the strand. openPair takes its
  // arguments by value, so its frame owns copies of them.
  auto [stream, err] = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  if (err) {
    co_return err;
  }
  co_return std::shared_ptr<TranslationStream>(std::move(stream));
}

Stream::Stream(std::shared_ptr<const Settings> settings, StartConfig config, Strand strand,
               std::shared_ptr<WebSocket> ws, std::unique_ptr<StreamProgress> progress)
    : settings_(std::move(settings)),
      config_(std::move(config)),
      strand_(std::move(strand)),
      ws_(std::move(ws)),
      events_(std::make_shared<EventQueue>(kQueueCapacity)),
      progress_(std::move(progress)),
      done_(strand_),
      abort_(strand_),
      writers_(strand_),
      writeDeadline_(strand_,
                     [this] {
                       // Returns true only if this call closed the connection. Closing it is how a
                       // write past its deadline is brought to an end.
                       if (connectionClosed_) {
                         return false;
                       }
                       closeConnection();
                       return true;
                     }),
      handler_(config_.model, settings_->log) {}

asio::awaitable<Result<std::shared_ptr<Stream>>> Stream::open(
    std::shared_ptr<const Settings> settings, Ctx ctx, StartConfig config, Strand strand) {
  auto target = targetFor(*settings, providerModel(config.model));
  if (!target.ok()) {
    co_return target.error();
  }
  if (Error e = ctx.check()) {
    co_return Error::wrap("Qwen connection failed: ", e);
  }
  // The caller's deadline, when sooner, bounds the opening too.
  auto at = Clock::now() + settings->timeouts.connect;
  // With the default 12-second limit and a caller's deadline 5 seconds away, the opening gets 5
  // seconds.
  if (ctx.deadline() && *ctx.deadline() < at) {
    at = *ctx.deadline();
  }
  OpeningDeadline deadline(strand, at);
  auto ws = co_await openWebSocket(strand, *settings->tls, *target, kReadLimit, deadline);
  if (!ws.ok()) {
    co_return Error::wrap("Qwen connection failed: ", ws.error());
  }
  // Must come before config is moved into the stream below, as it still reads config.model.
  auto progress = newStreamProgress(config.model, settings->diagnostics, Clock::now(),
                                    settings->log, settings->timeouts.progressInterval);
  auto stream = std::make_shared<Stream>(settings, std::move(config), strand,
                                         std::move(ws.value()), std::move(progress));
  // The receive loop is not running yet, so its completion cannot close the connection; a failed
  // handshake has to do it here.
  if (Error e = co_await stream->handshake(deadline)) {
    stream->closeConnection();
    co_return e;
  }
  // The opening limit has to be lifted before the stream goes into normal use, or it would still
  // apply to a running translation. startReceiving comes last because Beast allows one read at a
  // time and the handshake did its own reads.
  deadline.release();
  stream->startReceiving();
  co_return stream;
}

// Answers "session.created" with the configuration and succeeds only on a confirmed
// "session.updated". Other event types are skipped, but text that does not decode ends the
// opening, whereas the receive loop ignores it.
asio::awaitable<Error> Stream::handshake(OpeningDeadline& deadline) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The deadline is tested even after a successful read, and it takes precedence over the socket
    // error, so a timeout is reported as one.
    if (ec || deadline.passed()) {
      co_return Error::wrap("Qwen session handshake: ",
                            deadline.passed() ? ErrDeadlineExceeded : Error::make(ec.message()));
    }
    if (!ws_->got_text()) {
      continue;
    }
    auto event = decodeObject(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (!event.ok()) {
      co_return event.error();
    }
    const std::string_view type = stringValue(*event, "type");
    if (type == "session.created") {
      // Every announcement of a session gets its configuration.
      const std::string update =
          boost::json::serialize(sessionUpdate(config_, settings_->standardVadThreshold));
      // No turn in writers_ is needed: the stream has not been handed out yet, so nobody else can
      // write.
      if (Error e = co_await writeText(update, deadline.at())) {
        co_return deadline.passed() ? Error::wrap("Qwen session handshake: ", ErrDeadlineExceeded)
                                    : e;
      }
    } else if (type == "session.updated") {
      if (confirmSession(*event, config_, settings_->standardVadThreshold, settings_->log)) {
        co_return Error{};
      }
      co_return Error::make("Qwen did not confirm text-only 16 kHz translation");
    } else if (type == "error") {
      co_return Error::make("Qwen rejected session configuration");
    }
  }
}

// Must run on the strand and, after the handshake, with the writer's turn held, since Beast allows
// one write at a time. The text is taken by value so that it stays in this frame until the write
// completes.
asio::awaitable<Error> Stream::writeText(std::string text, Clock::time_point deadline) {
  if (connectionClosed_) {
    co_return Error::make("Qwen connection closed");
  }
  writeDeadline_.begin(deadline, weak_from_this());
  auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  writeDeadline_.end();
  // Tested before ec: a write cut off by the deadline also fails with a socket error, which would
  // hide the real cause. The connection is closed by then, so later writes fail at the top.
  if (writeDeadline_.expired()) {
    co_return ErrDeadlineExceeded;
  }
  if (ec) {
    co_return Error::make("Qwen write failed: " + ec.message());
  }
  co_return Error{};
}

asio::awaitable<Error> Stream::sendAudio(std::string_view audio) {
  if (isClosing()) {
    co_return ErrSessionClosed;
  }
  // The message is a copy, but the progress record reads audio again after the wait, so the
  // caller's bytes must stay valid until this call completes.
  auto sending = sendOnStrand(shared_from_this(), appendMessage(audio));
  Error e = co_await asio::co_spawn(strand_, std::move(sending), asio::use_awaitable);
  // Only audio that reached the provider counts.
  if (!e && progress_) {
    progress_->audio(audio, Clock::now());
  }
  co_return e;
}

asio::awaitable<Error> Stream::sendOnStrand(std::shared_ptr<Stream> self, std::string message) {
  // Taken before queueing, so waiting counts: with a 5-second limit, 2 seconds in the queue leave
  // 3 for the write.
  const auto deadline = Clock::now() + self->settings_->timeouts.send;
  if (co_await self->writers_.acquire() != net::WriteQueue::Turn::granted) {
    co_return ErrSessionClosed;
  }
  Error result;
  // Checked again because closing may have begun, or the receive loop ended, while this write
  // waited for its turn.
  if (self->isClosing() || self->done_.isSet()) {
    result = ErrSessionClosed;
  } else {
    result = co_await self->writeText(std::move(message), deadline);
  }
  // Reached on success and failure alike; without it the next writer, closeOnStrand included,
  // would wait for a turn that never comes.
  self->writers_.release();
  co_return result;
}

void Stream::close() {
  // The exchange lets the first call through and turns repeated calls into no-ops. The call
  // returns at once; the shutdown goes on in the spawned task, which holds the stream alive.
  if (closeStarted_.exchange(true)) {
    return;
  }
  closing_.store(true, std::memory_order_release);
  asio::co_spawn(strand_, closeOnStrand(shared_from_this()), asio::detached);
}

asio::awaitable<void> Stream::closeOnStrand(std::shared_ptr<Stream> self) {
  const Timeouts& t = self->settings_->timeouts;
  // Waits for an audio write under way; no new one starts once closing is set.
  const bool turn = co_await self->writers_.acquire() == net::WriteQueue::Turn::granted;
  if (turn && !self->done_.isSet()) {
    // Asks the provider to send its last results and end the session; a
    // failure only means the wait below ends sooner.
    std::string finish(kFinishMessage);
    co_await self->writeText(std::move(finish), Clock::now() + t.finish);
  }
  if (turn) {
    // Released before the long wait, so audio writes still queued can wake up and be refused.
    self->writers_.release();
  }
  if (!self->done_.isSet()) {
    // Whichever comes first ends the wait: the receive loop finishing or the time limit.
    asio::steady_timer limit(self->strand_, t.closeWait);
    co_await (self->done_.wait() ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  if (!self->done_.isSet()) {
    // The provider did not end the session in time: a receive task stuck on
    // a full queue gives up, and a read in progress fails.
    self->abort_.set();
    self->closeConnection();
    // This wait has no time limit. It relies on the abort and the closed connection to end the
    // receive loop, whose completion sets done_.
    while (!self->done_.isSet()) {
      co_await self->done_.wait();
    }
  }
  self->closeConnection();
}

// Reached from several places, among them the write deadline and the end of the receive loop. The
// flag is set before the teardown, so the socket is closed once and writeText refuses from then
// on.
void Stream::closeConnection() {
  if (connectionClosed_) {
    return;
  }
  connectionClosed_ = true;
  writeDeadline_.cancel();
  closeNow(*ws_);
}

}  // namespace velmora::engine::qwen
