#include "platform/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kestov {
namespace {

// Pointers into `strings` for an exec call, null-terminated.
std::vector<char*> CArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t SpawnChild(const ChildSpawn& spawn) {
  if (spawn.argv.empty()) return -1;
  std::vector<std::string> args = spawn.argv;
  std::vector<std::string> env = spawn.environment;
  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spawn.standardOutput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spawn.standardOutput, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spawn.standardError >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spawn.standardError, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spawn.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(),
                              spawn.environment.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Runs `spawn` with the descriptor `stream` (1 or 2) on a pipe read into
// `kept` (at most `limit` bytes, the rest read and dropped); without `kept`
// the stream stays where `spawn` says.
int RunChildReading(ChildSpawn spawn, int stream, std::string* kept, size_t limit) {
  int pipeFds[2] = {-1, -1};
  if (kept) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    (stream == 2 ? spawn.standardError : spawn.standardOutput) = pipeFds[1];
  }
  const pid_t pid = SpawnChild(spawn);
  if (kept) ::close(pipeFds[1]);
  if (pid < 0) {
    if (kept) ::close(pipeFds[0]);
    return -1;
  }
  if (kept) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        kept->append(buffer, std::min(static_cast<size_t>(n), limit - std::min(limit, kept->size())));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipeFds[0]);
  }
  return WaitChild(pid);
}

}  // namespace

int RunChild(ChildSpawn spawn, std::string* output, size_t limit) {
  return RunChildReading(std::move(spawn), 1, output, limit);
}

int RunChildKeepingErrors(ChildSpawn spawn, std::string* errors, size_t limit) {
  return RunChildReading(std::move(spawn), 2, errors, limit);
}

std::vector<std::string> EnvironmentWithDisplay(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (display.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

}  // namespace kestov
