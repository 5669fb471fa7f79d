// orvan-signal-token: prints a join token signed with an orvan-signal key.
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "command_line.h"
#include "input_file.h"
#include "wire/join_token.h"

namespace {

using orvan::internal::CommandLine;

constexpr long long kDefaultTtlSeconds = 3600;
// Ten years either way; a negative ttl mints an already expired token for tests.
constexpr long long kMaxTtlSeconds = 315360000;

struct TokenOptions {
  std::string keyFile;
  std::string mode = "interactive";
  long long ttlSeconds = kDefaultTtlSeconds;
  orvan::wire::JoinToken token;
};

CommandLine MakeCommandLine(TokenOptions* options) {
  using namespace orvan::internal;
  return CommandLine(
      {"orvan-signal-token",
       "--token-key-file PATH --vhost V --channel C --user U\n"
       "                          [--ttl SECONDS] [--mode interactive|view]",
       "Prints a join token for orvan-signal: base64 of\n"
       "vhost|channel|user|expire|interactive|hmac, valid for --ttl seconds.\n"
       "--mode view makes a token that may join but not publish.",
       "The key file is read as orvan-signal reads its --token-key-file: its bytes\n"
       "without trailing white space. Prints the token and a line feed on stdout."},
      {TextOption("token-key-file", "PATH", "key that signs the token (the server's --token-key-file)",
                  &options->keyFile)
           .Alias("key-file")
           .Required(),
       TextOption("vhost", "V", "the token's vhost (no '|')", &options->token.vhost).Required(),
       TextOption("channel", "C", "the token's channel (no '|')", &options->token.channel).Required(),
       TextOption("user", "U", "the token's user id (no '|')", &options->token.user).Required(),
       IntegerOption("ttl", "SECONDS",
                     "validity in whole seconds from now (default 3600;\nnegative: already expired)",
                     -kMaxTtlSeconds, kMaxTtlSeconds, &options->ttlSeconds),
       ChoiceOption("mode", "interactive (may publish, default) or view", {"interactive", "view"},
                    &options->mode)});
}

}  // namespace

int main(int argc, char** argv) {
  TokenOptions options;
  const CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  orvan::wire::JoinToken& token = options.token;
  for (const auto& [flag, field] : {std::pair<const char*, const std::string*>{"--vhost", &token.vhost},
                                    {"--channel", &token.channel},
                                    {"--user", &token.user}}) {
    if (!orvan::wire::JoinTokenFieldIsUsable(*field)) {
      return cli.usageError(std::string(flag) + " must not contain '|'");
    }
  }
  token.interactive = options.mode == "interactive";

  std::string key;
  std::string error;
  if (!orvan::internal::ReadKeyText(options.keyFile, &key, &error)) return cli.runtimeError(error);
  token.expire = orvan::wire::UnixSecondsNow() + options.ttlSeconds;
  std::cout << orvan::wire::MintJoinToken(token, key) << '\n';
  return orvan::internal::kExitSuccess;
}
