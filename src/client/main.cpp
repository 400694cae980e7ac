// velmora: the command-line client of velmorad.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/account_commands.hpp"
#include "client/exit_status.hpp"
#include "client/options.hpp"
#include "client/translate_command.hpp"

using namespace velmora::client;

// Each command hands back an Error instead of exiting, so the report and the status are produced
// in one place. An empty Error prints nothing and gives 0.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options =
      parseOptions(args, std::getenv("VELMORA_SERVER"), std::getenv("VELMORA_CA_FILE"));
  if (!options.ok()) {
    std::fprintf(stderr, "%s\n", describe(options.error()).c_str());
    return static_cast<int>(exitStatusOf(options.error()));
  }
  velmora::Error err;
  switch (options.value().command) {
    case Command::help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case Command::login:
      err = runLogin(options.value());
      break;
    case Command::me:
      err = runMe(options.value());
      break;
    case Command::logout:
      err = runLogout(options.value());
      break;
    case Command::translate:
      err = runTranslate(options.value());
      break;
  }
  if (err) {
    // Standard output may be buffered while standard error usually is not. Flushing first keeps
    // the command's output ahead of the error line when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", describe(err).c_str());
  }
  return static_cast<int>(exitStatusOf(err));
}
