// orvan-logdump: prints the records of OrvanSDK log files, plain or encrypted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_reader.h"

namespace {

constexpr char kToolName[] = "orvan-logdump";
constexpr char kKeyEnvironmentVariable[] = "ORVAN_LOG_PRIVATE_KEY";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: orvan-logdump [--key PRIVATE_KEY.pem] FILE...\n"
    "\n"
    "Prints the records of OrvanSDK log files to standard output, file after file.\n"
    "Plain files are printed as they are; encrypted files (starting with \"OLOG\")\n"
    "are decrypted with the RSA private key that matches the SDK's log key.\n"
    "\n"
    "Options:\n"
    "  --key PATH   PEM file of the private key (PKCS#8 or traditional RSA).\n"
    "               Without it, the path in ORVAN_LOG_PRIVATE_KEY is used.\n"
    "  --help       Show this text.\n"
    "\n"
    "Exit status: 0 when every file was printed (a file that ends in an\n"
    "incomplete record is printed up to it, with a warning); 1 when a file or\n"
    "the key cannot be read, a key is missing or does not match, or a record is\n"
    "corrupt; 2 on a usage error.\n";

struct Options {
  std::optional<std::string> keyPath;
  std::vector<std::string> files;
  bool help = false;
};

void PrintError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kToolName, message.c_str());
}

int UsageError(const std::string& message) {
  PrintError(message);
  std::fprintf(stderr, "Try '%s --help'.\n", kToolName);
  return kExitUsage;
}

// Returns an exit code when parsing ends the run.
std::optional<int> ParseArguments(int argc, char** argv, Options& options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      options.files.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--key") {
      if (i + 1 >= argc) return UsageError("--key needs a file path");
      options.keyPath = argv[++i];
    } else if (arg.starts_with("--key=")) {
      options.keyPath = std::string(arg.substr(6));
    } else {
      return UsageError("unknown option '" + std::string(arg) + "'");
    }
  }
  if (options.help) return std::nullopt;
  if (options.keyPath && options.keyPath->empty()) return UsageError("--key needs a file path");
  if (options.files.empty()) return UsageError("no log file given");
  return std::nullopt;
}

// Whole file, or the reason it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file);
  const int readErrno = errno;
  std::fclose(file);
  if (failed) {
    error = std::strerror(readErrno);
    return std::nullopt;
  }
  return content;
}

std::optional<std::string> LoadKey(const Options& options, bool& failed) {
  std::optional<std::string> path = options.keyPath;
  if (!path) {
    const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable);
    if (fromEnvironment && *fromEnvironment) path = fromEnvironment;
  }
  if (!path) return std::nullopt;
  std::string error;
  std::optional<std::string> pem = ReadWholeFile(*path, error);
  if (!pem) {
    PrintError("cannot read key file " + *path + ": " + error);
    failed = true;
  }
  return pem;
}

bool WriteOut(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Prints one file's records; false when the file could not be fully read.
bool DumpFile(const std::string& path, const std::optional<std::string>& keyPem) {
  std::string error;
  std::optional<std::string> bytes = ReadWholeFile(path, error);
  if (!bytes) {
    PrintError("cannot read " + path + ": " + error);
    return false;
  }
  if (orvan::tools::IsEncryptedLog(*bytes) && !keyPem) {
    PrintError(path + " is encrypted; give the private key with --key or " +
               kKeyEnvironmentVariable);
    return false;
  }
  orvan::tools::LogReadResult result = orvan::tools::ReadLogBytes(*bytes, keyPem.value_or(""));
  if (!WriteOut(result.text)) {
    PrintError("cannot write to standard output");
    return false;
  }
  if (!result.ok) {
    PrintError(path + ": " + result.error);
    return false;
  }
  if (result.truncated) PrintError("warning: " + path + ": " + result.error);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> exitCode = ParseArguments(argc, argv, options)) return *exitCode;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }

  bool keyFailed = false;
  const std::optional<std::string> keyPem = LoadKey(options, keyFailed);
  if (keyFailed) return kExitFailure;

  int exitCode = kExitOk;
  for (const std::string& path : options.files) {
    if (!DumpFile(path, keyPem)) exitCode = kExitFailure;
  }
  if (std::fflush(stdout) != 0) {
    PrintError("cannot write to standard output");
    exitCode = kExitFailure;
  }
  return exitCode;
}
