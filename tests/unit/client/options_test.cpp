// The command line of velmora: which words make which command, and every
// mistake a usage error with its reason.
#include <gtest/gtest.h>

#include "client/exit_status.hpp"
#include "client/options.hpp"

namespace velmora::client {
namespace {

using Args = std::vector<std::string>;

TEST(Options, CommandsAndTheirValues) {
  // Covers both ways of giving a value, as the next word and after an equals sign. The nullptr is
  // the server from the environment, here unset.
  auto o = parseOptions({"translate", "talk.wav", "--to", "ja", "--from=en", "--fast", "--json"},
                        nullptr);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->command, Command::translate);
  EXPECT_EQ(o->translate.input, "talk.wav");
  EXPECT_EQ(o->translate.to, "ja");
  EXPECT_EQ(o->translate.from, "en");
  // Not given on the command line, so this is the default model.
  EXPECT_EQ(o->translate.model, "standard");
  EXPECT_TRUE(o->translate.fast);
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->server, kDefaultServer);

  // Options may come before the command; "-" is standard input, and after
  // "--" a word that looks like an option is the file's name.
  o = parseOptions({"--to", "en", "translate", "-", "--model", "advanced"}, nullptr);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->translate.input, "-");
  EXPECT_EQ(o->translate.model, "advanced");
  o = parseOptions({"translate", "--to", "en", "--", "--fast"}, nullptr);
  ASSERT_TRUE(o.ok()) << o.error().text();
  // The separator itself is dropped, and the word behind it becomes the operand without switching
  // the option on.
  EXPECT_EQ(o->translate.input, "--fast");
  EXPECT_FALSE(o->translate.fast);

  o = parseOptions({"login", "ann@example.com", "--code", "123456"}, nullptr);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->command, Command::login);
  EXPECT_EQ(o->email, "ann@example.com");
  EXPECT_EQ(o->code, "123456");

  // A request for help wins over mistakes in the rest of the line: translate lacks its file and
  // --to, and "nonsense" is no command, yet neither is an error here. An empty command line asks
  // for help too.
  for (const Args& help : {Args{}, Args{"help"}, Args{"--help"}, Args{"me", "-h"},
                           Args{"translate", "--help"}, Args{"nonsense", "--help"}}) {
    o = parseOptions(help, nullptr);
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->command, Command::help);
  }
}

TEST(Options, MistakesAreUsageErrorsWithTheirReason) {
  struct Case {
    Args args;
    // The beginning of the error text, not the whole of it.
    std::string reason;
  };
  // An empty value is a mistake of its own and not an option left out: --to with "" is told the
  // allowed values, while a missing --to is told that it is needed. Language codes are
  // case-sensitive, and auto is a choice for --from only. In the row with ja and advanced, each
  // value is valid by itself and just the combination is refused.
  const Case cases[] = {
      {{"translate", "a.wav", "--to", "en", "--bogus"}, "unknown option --bogus"},
      {{"me", "-x"}, "unknown option -x"},
      {{"me", "--json=yes"}, "--json takes no value"},
      {{"me", "--server"}, "--server needs a value"},
      {{"dance"}, "unknown command dance"},
      // Options that belong to another command.
      {{"me", "--to", "en"}, "--to does not apply to me"},
      {{"logout", "--json"}, "--json does not apply to logout"},
      {{"translate", "a.wav", "--to", "en", "--code", "123456"},
       "--code does not apply to translate"},
      {{"login", "a@example.com", "--fast"}, "--fast does not apply to login"},
      // Operands.
      {{"login"}, "login takes one e-mail address"},
      {{"login", "a@example.com", "b@example.com"}, "login takes one e-mail address"},
      {{"me", "extra"}, "me takes no operand"},
      {{"logout", "extra"}, "logout takes no operand"},
      {{"translate", "--to", "en"}, "translate takes one audio file, or - for standard input"},
      {{"translate", "a.wav", "b.wav", "--to", "en"},
       "translate takes one audio file, or - for standard input"},
      // Values.
      {{"translate", "a.wav"}, "translate needs --to LANG"},
      {{"translate", "a.wav", "--to", "auto"}, "--to must be one of: "},
      {{"translate", "a.wav", "--to", "EN"}, "--to must be one of: "},
      {{"translate", "a.wav", "--to", ""}, "--to must be one of: "},
      {{"translate", "a.wav", "--to", "en", "--from", "xx"}, "--from must be auto or one of: "},
      {{"translate", "a.wav", "--to", "en", "--model", "best"},
       "--model must be standard or advanced"},
      // The advanced model finds the spoken language itself.
      {{"translate", "a.wav", "--to", "en", "--from", "ja", "--model", "advanced"},
       "the advanced model detects the spoken language itself: use --from auto"},
      {{"login", "a@example.com", "--code", ""}, "--code needs the six digits of the mail"},
      {{"login", "a@example.com", "--code="}, "--code needs the six digits of the mail"},
      {{"me", "--ca-file="}, "--ca-file needs a file name"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args, nullptr);
    ASSERT_FALSE(o.ok()) << c.reason;
    EXPECT_TRUE(o.error().is(ErrUsage)) << c.reason;
    EXPECT_EQ(exitStatusOf(o.error()), ExitStatus::usage) << c.reason;
    // rfind from position 0 matches only at the start. The rows ending in "one of: " thus leave
    // the list of languages open, and adding a language does not break them.
    EXPECT_EQ(o.error().text().rfind(c.reason, 0), 0u) << o.error().text();
  }
}

// Server and CA file are resolved separately, so one can come from the command line while the
// other falls back to its default, as in the last row.
TEST(Options, CommandLineBeforeEnvironmentBeforeDefault) {
  struct Case {
    Args args;
    const char* envServer;
    const char* envCaFile;
    std::string server;
    std::string caFile;
  };
  // An empty environment variable counts as unset, whereas an empty --ca-file= on the command line
  // is a usage error in the test above.
  const Case cases[] = {
      {{"me"}, nullptr, nullptr, kDefaultServer, ""},
      {{"me"}, "", "", kDefaultServer, ""},
      {{"me"}, "https://env.example", "/env/ca.pem", "https://env.example", "/env/ca.pem"},
      {{"me", "--server", "https://cli.example", "--ca-file", "/cli/ca.pem"},
       "https://env.example",
       "/env/ca.pem",
       "https://cli.example",
       "/cli/ca.pem"},
      {{"me", "--server=https://cli.example", "--ca-file=/cli/ca.pem"},
       nullptr,
       "/env/ca.pem",
       "https://cli.example",
       "/cli/ca.pem"},
      {{"me", "--ca-file", "/cli/ca.pem"}, nullptr, nullptr, kDefaultServer, "/cli/ca.pem"},
  };
  for (const auto& c : cases) {
    // The environment is handed in as arguments, so the test neither changes the variables of its
    // process nor depends on them.
    auto o = parseOptions(c.args, c.envServer, c.envCaFile);
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->server, c.server) << c.args.size();
    EXPECT_EQ(o->caFile, c.caFile) << c.args.size();
  }
}

TEST(Options, HelpNamesEveryOptionAndExitStatus) {
  const std::string help = usageText();
  for (const char* option : {"--server", "--ca-file", "--to", "--from", "--model", "--fast",
                             "--json", "--code", "VELMORA_SERVER", "VELMORA_CA_FILE"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The table of statuses must appear in the help unchanged, as one piece, so both texts come from
  // the same wording.
  EXPECT_NE(help.find(exitStatusHelp()), std::string::npos);
}

}  // namespace
}  // namespace velmora::client
