// orvan-signal-token: prints a join token signed with an orvan-signal key.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "server_options.h"
#include "wire/join_token.h"

namespace {

constexpr long long kDefaultTtlSeconds = 3600;

const char kUsage[] =
    "usage: orvan-signal-token --key-file PATH --vhost V --channel C --user U\n"
    "                          [--ttl SECONDS] [--mode interactive|view]\n"
    "\n"
    "Prints a join token for orvan-signal: base64 of\n"
    "vhost|channel|user|expire|interactive|hmac, valid for --ttl seconds\n"
    "(default 3600). --mode view makes a token that may join but not publish.\n"
    "Exit codes: 0 printed, 2 usage error, 1 unreadable key.\n";

int Usage(const std::string& error) {
  std::cerr << "orvan-signal-token: " << error << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile;
  std::string mode = "interactive";
  long long ttl = kDefaultTtlSeconds;
  orvan::wire::JoinToken token;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--key-file") {
      keyFile = value;
    } else if (arg == "--vhost") {
      token.vhost = value;
    } else if (arg == "--channel") {
      token.channel = value;
    } else if (arg == "--user") {
      token.user = value;
    } else if (arg == "--mode") {
      mode = value;
    } else if (arg == "--ttl") {
      errno = 0;
      char* end = nullptr;
      ttl = std::strtoll(value.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || value.empty() || ttl < -315360000LL || ttl > 315360000LL) {
        return Usage("--ttl must be a number of seconds");
      }
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (keyFile.empty()) return Usage("--key-file is required");
  for (const auto& [name, field] : {std::pair<const char*, const std::string*>{"--vhost", &token.vhost},
                                    {"--channel", &token.channel},
                                    {"--user", &token.user}}) {
    if (field->empty()) return Usage(std::string(name) + " is required");
    if (!orvan::wire::JoinTokenFieldIsUsable(*field)) return Usage(std::string(name) + " must not contain '|'");
  }
  if (mode != "interactive" && mode != "view") return Usage("--mode must be interactive or view");
  token.interactive = mode == "interactive";

  std::string key;
  std::string error;
  if (!orvan::internal::ReadKeyFile(keyFile, &key, &error)) {
    std::cerr << "orvan-signal-token: " << error << '\n';
    return 1;
  }
  token.expire = orvan::wire::UnixSecondsNow() + ttl;
  std::cout << orvan::wire::MintJoinToken(token, key) << '\n';
  return 0;
}
