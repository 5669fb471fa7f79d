// Stands in for the installed application in the installation tests: appends
// "started VERSION PID" to $FAKE_APP_LOG (VERSION: the file beside the
// executable), waits for SIGTERM or SIGINT, then appends "stopped VERSION PID".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void Append(const std::string& line) {
  const char* path = std::getenv("FAKE_APP_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << " " << ::getpid() << std::endl;
}

}  // namespace

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  std::string version = "?";
  std::error_code error;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  std::ifstream(folder / "VERSION") >> version;
  Append("started " + version);
  int received = 0;
  sigwait(&stopSignals, &received);
  Append("stopped " + version);
  return 0;
}
