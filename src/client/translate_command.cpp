#include "client/translate_command.hpp"

#include "client/audio_pump.hpp"
#include "client/audio_source.hpp"
#include "client/caption_output.hpp"
#include "client/credentials.hpp"
#include "client/exit_status.hpp"
#include "client/service_api.hpp"
#include "client/sign_in.hpp"
#include "client/translate_session.hpp"
#include "client/transport.hpp"

namespace velmora::client {

Error runTranslate(const Options& options) {
  auto url = parseServiceUrl(options.server);
  if (!url.ok()) {
    return url.error();
  }
  // The audio is opened first, so an unreadable file fails before anything
  // is asked of the service.
  const TranslateOptions& t = options.translate;
  auto source = t.input == "-" ? openStandardInput() : openAudioFile(t.input);
  if (!source.ok()) {
    return source.error();
  }
  auto store = CredentialsStore::open();
  if (!store.ok()) {
    return store.error();
  }
  auto tls = makeTlsContext(options.caFile);
  if (!tls.ok()) {
    return tls.error();
  }
  // Destroyed in reverse: the session's parts before the transport's I/O.
  Transport transport(std::move(url.value()), std::move(tls.value()));
  ServiceApi api(transport);
  SignIn signIn(store.value(), api, transport.url().key());

  auto token = signIn.accessToken();
  if (!token.ok()) {
    return token.error();
  }
  auto ws = transport.run(transport.openWebSocket("/v1/translate", token.value()));
  if (!ws.ok() && ws.error().is(ErrAccessRejected)) {
    // Expired or revoked at the service before its time here: one refresh.
    token = signIn.accessToken(token.value());
    if (!token.ok()) {
      return token.error();
    }
    ws = transport.run(transport.openWebSocket("/v1/translate", token.value()));
    if (!ws.ok() && ws.error().is(ErrAccessRejected)) {
      return because(ErrNotSignedIn, "the service refused the refreshed token");
    }
  }
  if (!ws.ok()) {
    return ws.error();
  }
  auto output = options.json ? makeJsonOutput() : makeTextOutput();
  AudioPump pump(transport.io().get_executor(), std::move(source.value()));
  TranslateSession session(transport.io().get_executor(), *ws.value(), pump, *output, t);
  return transport.run(session.run());
  // The pump's reading thread is joined here, after the I/O has ended.
}

}  // namespace velmora::client
