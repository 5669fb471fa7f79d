// orvan-logdump: prints the records of OrvanSDK log files, plain or encrypted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "input_file.h"
#include "log_reader.h"
#include "wire/terminal_text.h"
#include "tool_log.h"

namespace {

using orvan::internal::CommandLine;
using orvan::internal::kExitRuntimeError;
using orvan::internal::kExitSuccess;
using orvan::tools::LogPrivateKey;

constexpr char kKeyEnvironmentVariable[] = "ORVAN_LOG_PRIVATE_KEY";
constexpr char kStandardInput[] = "-";
// A PEM private key is a few KiB.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

struct Options {
  std::string keyPath;
  bool raw = false;
  std::vector<std::string> files;
};

CommandLine MakeCommandLine(Options* options) {
  return CommandLine(
      {"orvan-logdump", "[--key PRIVATE_KEY.pem] [--raw] FILE...",
       "Prints the records of OrvanSDK log files to standard output, file after file.\n"
       "Plain files are read as they are; encrypted files (starting with \"OLOG\")\n"
       "are decrypted with the RSA private key that matches the SDK's log key.\n"
       "FILE is a regular file, or - for standard input (a file, pipe or terminal);\n"
       "folders, FIFOs and devices are refused. Control bytes in the records\n"
       "(terminal escape sequences, CR, NUL, the C1 controls, bytes that are not\n"
       "UTF-8) are shown as \\xNN unless --raw is given; line feeds and tabs are kept.",
       "Without --key, the path in ORVAN_LOG_PRIVATE_KEY is used. The key is parsed\n"
       "once; an encrypted file it does not open is reported with the key's path.\n"
       "Exit code 0 also when a file ends in an incomplete record: it is printed up\n"
       "to it, with a warning. Exit code 1 when a file or the key cannot be read, a\n"
       "key is missing or does not match, or a record is corrupt."},
      {orvan::internal::TextOption("key", "PATH",
                                   "PEM file of the private key (PKCS#8 or traditional RSA)",
                                   &options->keyPath),
       orvan::internal::SwitchOption("raw", "print the records' bytes exactly, control bytes included",
                                     &options->raw)},
      {"FILE", 1, static_cast<size_t>(-1), &options->files});
}

// The key to use, nothing when none is configured; false when it is unusable.
bool LoadKey(const CommandLine& cli, const Options& options, std::unique_ptr<LogPrivateKey>* key,
             std::string* keyPath) {
  *keyPath = options.keyPath;
  if (keyPath->empty()) {
    const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable);
    if (fromEnvironment) *keyPath = fromEnvironment;
  }
  if (keyPath->empty()) return true;
  orvan::internal::InputFileRules rules;
  rules.acceptPipes = true;  // --key <(command)
  rules.maxBytes = kMaxKeyFileBytes;
  std::string pem;
  std::string error;
  if (!orvan::internal::ReadInputFile(*keyPath, rules, &pem, &error)) {
    cli.runtimeError("key file: " + error);
    return false;
  }
  *key = LogPrivateKey::Parse(pem);
  if (!*key) {
    cli.runtimeError("the key file " + *keyPath + " holds no private key that can be parsed");
    return false;
  }
  return true;
}

bool WriteOut(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Prints one file's records; false when the file could not be fully read.
bool DumpFile(const CommandLine& cli, const std::string& path, const LogPrivateKey* key,
              const std::string& keyPath, bool raw) {
  std::string error;
  std::string bytes;
  const bool read = path == kStandardInput
                        ? orvan::internal::ReadStandardInput(&bytes, &error)
                        : orvan::internal::ReadInputFile(path, {}, &bytes, &error);
  if (!read) {
    cli.runtimeError(error);
    return false;
  }
  const std::string name = path == kStandardInput ? "standard input" : path;
  if (orvan::tools::IsEncryptedLog(bytes) && !key) {
    cli.runtimeError(name + " is encrypted; give the private key with --key or " +
                     kKeyEnvironmentVariable);
    return false;
  }
  const orvan::tools::LogReadResult result = orvan::tools::ReadLogBytes(bytes, key);
  const std::string shown =
      raw ? result.text
          : orvan::wire::EscapeControlBytes(result.text, orvan::wire::LineBreaks::kKeep);
  if (!WriteOut(shown)) {
    cli.runtimeError("cannot write to standard output: " + orvan::internal::ErrnoText(errno));
    return false;
  }
  if (result.wrongKey) {
    cli.runtimeError(name + ": the private key in " + keyPath + " does not match this file");
    return false;
  }
  if (!result.ok) {
    cli.runtimeError(name + ": " + result.error);
    return false;
  }
  if (result.truncated) cli.runtimeError("warning: " + name + ": " + result.error);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;

  std::unique_ptr<LogPrivateKey> key;
  std::string keyPath;
  if (!LoadKey(cli, options, &key, &keyPath)) return kExitRuntimeError;

  int exitCode = kExitSuccess;
  for (const std::string& path : options.files) {
    if (!DumpFile(cli, path, key.get(), keyPath, options.raw)) exitCode = kExitRuntimeError;
  }
  if (std::fflush(stdout) != 0) {
    cli.runtimeError("cannot write to standard output: " + orvan::internal::ErrnoText(errno));
    exitCode = kExitRuntimeError;
  }
  return exitCode;
}
