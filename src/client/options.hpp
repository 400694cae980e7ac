#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

// The command line of velmora.
namespace velmora::client {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8787";

enum class Command { help, login, me, logout, translate };

struct TranslateOptions {
  std::string input;  // a file path, or "-" for raw PCM on standard input
  std::string to;
  std::string from = "auto";
  std::string model = "standard";
  bool fast = false;
};

struct Options {
  Command command = Command::help;
  std::string server;  // --server, else VELMORA_SERVER, else kDefaultServer
  std::string email;   // login
  std::string code;    // login --code: a code already received, verified without asking for one
  std::string caFile;  // --ca-file, else VELMORA_CA_FILE: https:// trusts these certificates only
  bool json = false;   // translate and me
  TranslateOptions translate;
};

// Reads the arguments after the program name; envServer is VELMORA_SERVER
// and envCaFile VELMORA_CA_FILE (either may be null). Mistakes are ErrUsage
// with the reason as detail.
Result<Options> parseOptions(const std::vector<std::string>& args, const char* envServer,
                             const char* envCaFile = nullptr);

// The text of `velmora --help`.
std::string usageText();

}  // namespace velmora::client
