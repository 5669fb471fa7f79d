#include "process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_spawn.h"

namespace kestov {
namespace {

class ProcessRunnerImpl : public IProcessRunner {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    bool captureOutput) override {
    ProcessResult result;
    ChildSpawn spawn;
    spawn.argv.push_back(program);
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());

    int out_pipe[2] = {-1, -1};
    if (captureOutput) {
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
      spawn.standardOutput = out_pipe[1];
    }
    const pid_t pid = SpawnChild(spawn);
    if (captureOutput) ::close(out_pipe[1]);
    if (pid < 0) {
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
    result.status = WaitChild(pid);
    return result;
  }
};

}  // namespace

std::unique_ptr<IProcessRunner> CreateProcessRunner() {
  return std::make_unique<ProcessRunnerImpl>();
}

}  // namespace kestov
