#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "installer_launcher.h"

namespace kestov {
namespace {

// Only async-signal-safe calls between fork and exec: the application has threads.
class ChildInstallerLauncher : public IInstallerLauncher {
 public:
  int launch(const InstallJob& job) override {
    if (job.argv.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& arg : job.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The grandchild writes its exec errno here; end of file means exec succeeded.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return -1;
    }
    if (child == 0) {
      ::close(report[0]);
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(job.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::signal(SIGPIPE, SIG_DFL);  // ignored by this process, not by the installer
      ::execv(argv[0], argv.data());
      const int error = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return n > 0 ? 127 : 0;
  }
};

}  // namespace

std::unique_ptr<IInstallerLauncher> CreateChildInstallerLauncher() {
  return std::make_unique<ChildInstallerLauncher>();
}

}  // namespace kestov
