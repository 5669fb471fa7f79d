#include "support/engine_host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.h"

extern char** environ;

namespace orvan::test {
namespace {

constexpr auto kQuitWait = std::chrono::seconds(10);

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool Reaped(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

EngineHostProcess::EngineHostProcess(std::string binaryPath, std::string name)
    : name_(std::move(name)), dir_(std::make_unique<TempDir>()) {
  // A host that died must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const std::string stderrPath = dir_->file("stderr.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> argv{binaryPath.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binaryPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  reader_ = std::thread([this] { readLoop(); });
}

EngineHostProcess::~EngineHostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    send({{"cmd", "quit"}});
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    if (!Reaped(pid_, kQuitWait)) {
      ::kill(pid_, SIGKILL);
      Reaped(pid_, std::chrono::seconds(5));
    }
  }
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

const std::string& EngineHostProcess::directory() const { return dir_->path(); }

void EngineHostProcess::readLoop() {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      Json event = Json::parse(pending.substr(0, eol), nullptr, false);
      pending.erase(0, eol + 1);
      if (event.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void EngineHostProcess::send(const Json& command) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (stdinFd_ < 0) return;
  WriteAll(stdinFd_, command.dump() + "\n");
}

EngineHostProcess::Json EngineHostProcess::request(Json command,
                                                   std::chrono::milliseconds timeout) {
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
  }
  command["id"] = id;
  const size_t from = eventCount();
  send(command);
  return waitFor(is("reply", {{"id", id}}), timeout, from);
}

EngineHostProcess::Json EngineHostProcess::init(Json settings) {
  settings["cmd"] = "init";
  if (!settings.contains("logPath")) settings["logPath"] = dir_->file("logs");
  return request(std::move(settings));
}

std::vector<EngineHostProcess::Json> EngineHostProcess::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t EngineHostProcess::eventCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

EngineHostProcess::Json EngineHostProcess::waitFor(const Predicate& match,
                                                   std::chrono::milliseconds timeout,
                                                   size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return events_[next];
    }
    if (closed_) return Json();
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < events_.size(); ++next) {
        if (match(events_[next])) return events_[next];
      }
      return Json();
    }
  }
}

EngineHostProcess::Predicate EngineHostProcess::is(const std::string& event, const Json& fields) {
  return [event, fields](const Json& candidate) {
    if (candidate.value("event", "") != event) return false;
    for (const auto& [key, value] : fields.items()) {
      const auto it = candidate.find(key);
      if (it == candidate.end() || *it != value) return false;
    }
    return true;
  };
}

int EngineHostProcess::count(const Predicate& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Json& event : events_) n += match(event) ? 1 : 0;
  return n;
}

std::string EngineHostProcess::logText() const {
  std::string text = "---- " + name_ + " stderr ----\n" + ReadFile(dir_->file("stderr.log"));
  const std::string logs = dir_->file("logs");
  if (DIR* folder = ::opendir(logs.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      text += "---- " + name_ + " " + entry->d_name + " ----\n" + ReadFile(logs + "/" + entry->d_name);
    }
    ::closedir(folder);
  }
  return text;
}

void EngineHostProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void EngineHostProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace orvan::test
