#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kestov {
namespace {

class ProcessRunnerImpl : public IProcessRunner {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    bool captureOutput) override {
    ProcessResult result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    if (captureOutput && ::pipe2(out_pipe, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (captureOutput)
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) ::close(out_pipe[1]);
    if (rc != 0) {
      if (captureOutput) ::close(out_pipe[0]);
      return result;
    }
    if (captureOutput) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) result.output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
      }
      ::close(out_pipe[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
};

}  // namespace

std::unique_ptr<IProcessRunner> CreateProcessRunner() {
  return std::make_unique<ProcessRunnerImpl>();
}

}  // namespace kestov
