// Runs the fuzz targets over their corpus: every file of
// <corpus>/<target>/ through the target's entry, in name order. A target
// without inputs fails, so that a new target comes with its seeds; an input
// that crashes, aborts or throws names itself on stderr.
//
//   orvan_fuzz_replay CORPUS_DIR [TARGET [FILE...]]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace orvan::fuzz {
namespace {

std::map<std::string, Entry>& Targets() {
  static std::map<std::string, Entry> targets;
  return targets;
}

// The input being run, for the crash handler (written before each run).
char g_current[4096];

void OnFatalSignal(int signal) {
  static const char kPrefix[] = "fuzz replay: input that crashed: ";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = ::write(STDERR_FILENO, g_current, std::strlen(g_current));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool RunOne(const std::string& target, Entry entry, const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) {
    std::cerr << target << ": cannot read " << path << "\n";
    return false;
  }
  std::snprintf(g_current, sizeof g_current, "%s %s", target.c_str(), path.c_str());
  try {
    // A copy of exactly the input's size, as the fuzzer hands it: a read
    // past the end lands outside the allocation.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    entry(copy.get(), bytes.size());
  } catch (const std::exception& e) {
    std::cerr << target << ": " << path << " threw: " << e.what() << "\n";
    return false;
  } catch (...) {
    std::cerr << target << ": " << path << " threw\n";
    return false;
  }
  return true;
}

int RunTarget(const std::string& target, Entry entry, const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::path> inputs;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    if (item.is_regular_file(error)) inputs.push_back(item.path());
  }
  if (error || inputs.empty()) {
    std::cerr << target << ": no inputs in " << folder << "\n";
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  int failed = 0;
  for (const auto& path : inputs) failed += RunOne(target, entry, path) ? 0 : 1;
  std::cout << target << ": " << inputs.size() - failed << " of " << inputs.size() << " inputs passed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace

bool RegisterTarget(const char* name, Entry entry) {
  Targets()[name] = entry;
  return true;
}

}  // namespace orvan::fuzz

int main(int argc, char** argv) {
  using namespace orvan::fuzz;
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: " << argv[0] << " CORPUS_DIR [TARGET [FILE...]]\ntargets:";
    for (const auto& [name, entry] : Targets()) std::cerr << " " << name;
    std::cerr << "\n";
    return argc < 2 ? 2 : 0;
  }
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, OnFatalSignal);
  const std::filesystem::path corpus = argv[1];
  if (argc >= 3) {
    auto it = Targets().find(argv[2]);
    if (it == Targets().end()) {
      std::cerr << "no fuzz target " << argv[2] << "\n";
      return 2;
    }
    if (argc == 3) return RunTarget(it->first, it->second, corpus / it->first);
    int failed = 0;
    for (int i = 3; i < argc; ++i) failed += RunOne(it->first, it->second, argv[i]) ? 0 : 1;
    return failed == 0 ? 0 : 1;
  }
  int failed = 0;
  for (const auto& [name, entry] : Targets()) failed += RunTarget(name, entry, corpus / name);
  return failed == 0 ? 0 : 1;
}
