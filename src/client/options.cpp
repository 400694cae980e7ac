/*
 * Turns the argument words into a checked Options value and supplies the help text. parseOptions()
 * works in two passes: the first sorts words into operands and options using kOptionRules, and the
 * second applies the options once the command is known. That split lets options stand before or
 * after the command. Defaults from the environment are filled in next, and the operands and
 * translate settings are checked last. The first mistake ends the parse with ErrUsage and a
 * reason.
 */
#include "client/options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace {

// The languages the service translates between ("auto" only as a source).
constexpr std::array<std::string_view, 18> kLanguages{"zh", "en", "ja",  "ko", "ru", "fr",
                                                      "de", "pt", "es",  "it", "id", "vi",
                                                      "th", "ar", "yue", "hi", "el", "tr"};

bool supportedLanguage(std::string_view code) {
  return std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
}

// Both the help text and the error messages use this list, so they follow kLanguages by
// themselves. "auto" is absent because it is no valid target; the --from messages add it in words.
std::string languageList() {
  std::string out;
  for (auto code : kLanguages) {
    out += out.empty() ? "" : " ";
    out += code;
  }
  return out;
}

Error usage(const std::string& why) { return because(ErrUsage, why); }

// Options that take a value, and which commands accept each option.
struct OptionRule {
  std::string_view name;
  bool takesValue;
  bool login, me, logout, translate;
};

// The values are the name, takesValue, then login, me, logout and translate. The "--json" row thus
// takes no value and is accepted by me and translate only. Swapped columns would still compile,
// since they are all bool. A new option needs a row here and a branch in the second loop of
// parseOptions(), or it would be accepted and have no effect.
constexpr OptionRule kOptionRules[] = {
    {"--server", true, true, true, true, true},   {"--to", true, false, false, false, true},
    {"--from", true, false, false, false, true},  {"--model", true, false, false, false, true},
    {"--fast", false, false, false, false, true}, {"--json", false, false, true, false, true},
    {"--help", false, true, true, true, true},    {"-h", false, true, true, true, true},
    {"--code", true, true, false, false, false},   {"--ca-file", true, true, true, true, true},
};

// Names must match in full; a shortened form such as "--serv" is unknown.
const OptionRule* findOption(std::string_view name) {
  for (const auto& rule : kOptionRules) {
    if (rule.name == name) {
      return &rule;
    }
  }
  return nullptr;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators will point
// here when Command grows.
bool allowedFor(const OptionRule& rule, Command command) {
  switch (command) {
    case Command::login:
      return rule.login;
    case Command::me:
      return rule.me;
    case Command::logout:
      return rule.logout;
    case Command::translate:
      return rule.translate;
    case Command::help:
      return true;
  }
  return false;
}

const char* commandName(Command command) {
  switch (command) {
    case Command::login:
      return "login";
    case Command::me:
      return "me";
    case Command::logout:
      return "logout";
    case Command::translate:
      return "translate";
    case Command::help:
      return "help";
  }
  return "";
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args, const char* envServer,
                             const char* envCaFile) {
  Options o;
  std::vector<std::string> positional;
  // Options wait here in the order given, so when one is repeated the later value wins. The
  // pointers stay valid because kOptionRules is static.
  std::vector<std::pair<const OptionRule*, std::string>> given;
  bool onlyPositional = false;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-" alone names standard input; after "--" every word is positional.
    if (onlyPositional || a == "-" || a.empty() || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    std::string name = a;
    std::string value;
    bool inlineValue = false;
    // Only the double-dash form may carry its value inline, split at the first "=": "--code=1=2"
    // gives the name "--code" and the value "1=2". "-h=x" is not split and fails as an unknown
    // option.
    if (const auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const OptionRule* rule = findOption(name);
    if (rule == nullptr) {
      return usage("unknown option " + name);
    }
    if (rule->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) {
        return usage(name + " needs a value");
      }
      // Takes the next word as it stands, even one that begins with a dash, and moves i on so that
      // the loop does not read it again.
      value = args[++i];
    } else if (!rule->takesValue && inlineValue) {
      return usage(name + " takes no value");
    }
    if (rule->name == "--help" || rule->name == "-h") {
      help = true;
    }
    given.emplace_back(rule, value);
  }

  // Decided after the whole line is read, since --help may come anywhere. "translate --json
  // --help" therefore shows the help without any check of the command's needs, while an unknown
  // option has already been reported by now. The return also ensures that positional[0] exists
  // below.
  if (help || positional.empty() || positional[0] == "help") {
    o.command = Command::help;
    return o;
  }
  const std::string& cmd = positional[0];
  if (cmd == "login") {
    o.command = Command::login;
  } else if (cmd == "me") {
    o.command = Command::me;
  } else if (cmd == "logout") {
    o.command = Command::logout;
  } else if (cmd == "translate") {
    o.command = Command::translate;
  } else {
    return usage("unknown command " + cmd);
  }

  bool toGiven = false;
  for (const auto& [rule, value] : given) {
    if (!allowedFor(*rule, o.command)) {
      return usage(std::string(rule->name) + " does not apply to " + commandName(o.command));
    }
    if (rule->name == "--server") {
      o.server = value;
    } else if (rule->name == "--to") {
      o.translate.to = value;
      // Tells a missing --to from an empty one: "--to=" sets this and then fails the language
      // check, whose message lists the valid codes.
      toGiven = true;
    } else if (rule->name == "--from") {
      o.translate.from = value;
    } else if (rule->name == "--model") {
      o.translate.model = value;
    } else if (rule->name == "--fast") {
      o.translate.fast = true;
    } else if (rule->name == "--json") {
      o.json = true;
    } else if (rule->name == "--code") {
      o.code = value;
      // An empty value is refused here because an empty code in Options is the same as no --code
      // at all.
      if (o.code.empty()) {
        return usage("--code needs the six digits of the mail");
      }
    } else if (rule->name == "--ca-file") {
      o.caFile = value;
      if (o.caFile.empty()) {
        return usage("--ca-file needs a file name");
      }
    }
  }
  // An empty --server or an empty VELMORA_SERVER counts as not given, so the server is never left
  // empty for a command.
  if (o.server.empty()) {
    o.server = envServer != nullptr && *envServer != '\0' ? envServer : kDefaultServer;
  }
  if (o.caFile.empty() && envCaFile != nullptr) {
    o.caFile = envCaFile;
  }

  // Leaves out the command word itself. The subtraction cannot wrap, because a line without
  // positional words has already returned as help.
  const std::size_t operands = positional.size() - 1;
  switch (o.command) {
    case Command::login:
      if (operands != 1) {
        return usage("login takes one e-mail address");
      }
      o.email = positional[1];
      break;
    case Command::me:
    case Command::logout:
      if (operands != 0) {
        return usage(cmd + " takes no operand");
      }
      break;
    case Command::translate: {
      if (operands != 1) {
        return usage("translate takes one audio file, or - for standard input");
      }
      o.translate.input = positional[1];
      auto& t = o.translate;
      if (!toGiven) {
        return usage("translate needs --to LANG");
      }
      if (!supportedLanguage(t.to)) {
        return usage("--to must be one of: " + languageList());
      }
      if (t.from != "auto" && !supportedLanguage(t.from)) {
        return usage("--from must be auto or one of: " + languageList());
      }
      if (t.model != "standard" && t.model != "advanced") {
        return usage("--model must be standard or advanced");
      }
      // The default for --from is "auto", so "--model advanced" alone passes, while adding "--from
      // en" is refused here before any command runs.
      if (t.model == "advanced" && t.from != "auto") {
        return usage("the advanced model detects the spoken language itself: use --from auto");
      }
      break;
    }
    case Command::help:
      break;
  }
  return o;
}

// The server default, the languages and the exit statuses are inserted from their own sources; the
// other options and values are plain text to be kept in step with the parser. The std::string
// around kDefaultServer lets + join it to the literals.
std::string usageText() {
  return "velmora: the command-line client of the velmorad translation service\n"
         "\n"
         "Usage:\n"
         "  velmora login EMAIL          sign in with a one-time code (in local mode the\n"
         "                               service returns the code; otherwise type the\n"
         "                               code from the mail; when a code was sent less\n"
         "                               than a minute ago, type that one)\n"
         "  velmora login EMAIL --code CODE\n"
         "                               sign in with a code already received (requested\n"
         "                               elsewhere); no new code is requested\n"
         "  velmora me [--json]          the signed-in account and its allowance\n"
         "  velmora logout               revoke the tokens and forget them\n"
         "  velmora translate FILE|- --to LANG [--from auto|LANG]\n"
         "                   [--model standard|advanced] [--fast] [--json]\n"
         "                               translate a recording (any format libsndfile\n"
         "                               reads: WAV, FLAC, Ogg, MP3, ...) or, with -,\n"
         "                               raw 16 kHz mono signed 16-bit little-endian PCM\n"
         "                               from standard input, e.g.\n"
         "                               arecord -f S16_LE -r 16000 -c 1 | velmora translate - "
         "--to en\n"
         "\n"
         "Options:\n"
         "  --server URL   the service (default: $VELMORA_SERVER, else " +
         std::string(kDefaultServer) +
         ");\n"
         "                 http:// only for this machine, https:// verifies the certificate\n"
         "                 and the host name against the system's trusted authorities\n"
         "  --ca-file PATH the certificates (PEM) to trust for https:// in place of the\n"
         "                 system's, e.g. the certificate of a proxy you set up yourself\n"
         "                 (default: $VELMORA_CA_FILE); the host name is still checked\n"
         "  --to LANG      target language: " +
         languageList() +
         "\n"
         "  --from LANG    source language, or auto (default) to detect it\n"
         "  --model M      standard (default) or advanced (advanced needs --from auto)\n"
         "  --fast         send the audio as fast as the service takes it, not in real time\n"
         "  --json         print one JSON object a line (the service's messages) instead\n"
         "                 of caption text\n"
         "\n"
         "Audio goes out in packets of 100 ms. Captions print as they arrive; on a\n"
         "terminal a status line shows the seconds sent and the allowance left. At the\n"
         "end of the input, or on Ctrl-C, the translation is stopped and the used and\n"
         "remaining minutes are printed; a second Ctrl-C cuts it off.\n"
         "\n"
         "Tokens are kept in $XDG_CONFIG_HOME/velmora/credentials.json (else\n"
         "~/.config/velmora/credentials.json), readable by you alone, one sign-in per\n"
         "service address, and refreshed when the access token has expired.\n"
         "\n" +
         exitStatusHelp();
}

}  // namespace velmora::client
