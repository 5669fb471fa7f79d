#include "session/host/virtual_display_manager.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "files/user_file.h"
#include "platform/linux/x11_connection.h"

namespace kestov {

namespace {

constexpr const char* kModeVariable = "VEXI_CAPTURE_VIRTUAL_DISPLAY";
constexpr const char* kScreenSize = "1920x1080x24";
// Xvfb needs a few seconds on a busy machine (its GL driver visits every CPU
// and it compiles its keymap before it reports); one that fails ends at once.
constexpr int kStartTimeoutMs = 30000;
constexpr auto kStopGrace = std::chrono::seconds(3);

constexpr const char* kMadeText = "本机没有可用显示器,已创建 LorrumVexi 虚拟屏(接上显示器或退出程序后自动移除)";
constexpr const char* kRemovedText = "检测到其它显示器,已移除 LorrumVexi 虚拟屏";
constexpr const char* kDisconnectedText = "LorrumVexi 虚拟屏被系统断开,已移除(下次远控时重建)";

std::string Mode() {
  const char* mode = std::getenv(kModeVariable);
  return mode != nullptr ? mode : "";
}

std::string CurrentDisplayVariable() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

constexpr uint16_t kFamilyWild = 0xffff;
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr size_t kCookieBytes = 16;

void PutCounted(std::string* out, const std::string& field) {
  out->push_back(static_cast<char>((field.size() >> 8) & 0xff));
  out->push_back(static_cast<char>(field.size() & 0xff));
  out->append(field);
}

// One authority-file entry for any address; `number` empty matches any
// display, else only display `number`.
std::string AuthorityEntry(const std::string& number, const std::string& cookie) {
  std::string entry;
  entry.push_back(static_cast<char>(kFamilyWild >> 8));
  entry.push_back(static_cast<char>(kFamilyWild & 0xff));
  PutCounted(&entry, "");
  PutCounted(&entry, number);
  PutCounted(&entry, kCookieName);
  PutCounted(&entry, cookie);
  return entry;
}

// The authority file clients used before ours: $XAUTHORITY, else ~/.Xauthority.
std::string PreviousAuthorityFile() {
  if (const char* file = std::getenv("XAUTHORITY"); file != nullptr && *file != '\0') return file;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/.Xauthority" : "";
}

}  // namespace

bool VirtualDisplayManager::DisplayReachable(const std::string& name) {
  if (name.empty()) return false;
  Display* display = orvan::internal::OpenX11Connection(name);
  if (display == nullptr) return false;
  const bool hasScreen = ScreenCount(display) > 0 && DisplayWidth(display, DefaultScreen(display)) > 0;
  orvan::internal::CloseX11Connection(display);
  return hasScreen;
}

VirtualDisplayManager::VirtualDisplayManager(ChangeHandler onChanged)
    : VirtualDisplayManager(std::move(onChanged), {}, "/usr/bin/Xvfb") {}

VirtualDisplayManager::VirtualDisplayManager(ChangeHandler onChanged, RealDisplayCheck realDisplayOnline,
                                             std::string xvfbPath)
    : onChanged_(std::move(onChanged)),
      realDisplayOnline_(realDisplayOnline ? std::move(realDisplayOnline)
                                           : RealDisplayCheck([real = CurrentDisplayVariable()] {
                                               return DisplayReachable(real);
                                             })),
      xvfbPath_(std::move(xvfbPath)) {}

VirtualDisplayManager::~VirtualDisplayManager() { shutdown(); }

VirtualDisplayManager& VirtualDisplayManager::shared() {
  static auto* manager = new VirtualDisplayManager();
  return *manager;
}

bool VirtualDisplayManager::serverRunning() {
  if (server_ <= 0) return false;
  int status = 0;
  if (waitpid(server_, &status, WNOHANG) == server_) {
    server_ = -1;
    return false;
  }
  return true;
}

bool VirtualDisplayManager::ensureDisplay() {
  const std::string mode = Mode();
  if (mode == "off" || serverRunning()) return true;
  if (!name_.empty()) return true;  // ended by itself: retire reports it first
  if (mode != "force" && realDisplayOnline_()) return true;
  if (!start()) {
    Log("[virtual-display] 创建 1920x1080 虚拟屏失败，请检查 Xvfb 是否安装");
    return false;
  }
  Log("[virtual-display] 已创建 1920x1080@60 display=" + std::to_string(number_) + "，等待 SDK 枚举");
  if (onChanged_) onChanged_(kMadeText, false);
  return true;
}

// The server admits only clients that hold a fresh random cookie: without
// one, any local user could watch the shared screen or type into it.
bool VirtualDisplayManager::prepareAuthority() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
                       "/kestovvexi-display-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return false;  // 0700
  authorityFolder_ = folder;
  unsigned char random[kCookieBytes];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  cookie_.assign(reinterpret_cast<const char*>(random), sizeof random);
  return WriteUserFileAtomically(folder + "/server", AuthorityEntry("", cookie_));
}

// This process's clients (and the children it starts) find the cookie of
// display `number` first, then whatever they used before for other displays.
bool VirtualDisplayManager::publishAuthority(int number) {
  const std::string file = authorityFolder_ + "/client";
  const std::string previous = PreviousAuthorityFile();
  std::string bytes = AuthorityEntry(std::to_string(number), cookie_);
  if (!previous.empty()) bytes += ReadUserFile(previous).value_or("");
  if (!WriteUserFileAtomically(file, bytes)) return false;
  const char* before = std::getenv("XAUTHORITY");
  previousAuthority_ = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  setenv("XAUTHORITY", file.c_str(), 1);
  return true;
}

void VirtualDisplayManager::removeAuthority() {
  if (authorityFolder_.empty()) return;
  const std::string client = authorityFolder_ + "/client";
  if (const char* now = std::getenv("XAUTHORITY"); now != nullptr && client == now) {
    if (previousAuthority_) {
      setenv("XAUTHORITY", previousAuthority_->c_str(), 1);
    } else {
      unsetenv("XAUTHORITY");
    }
  }
  unlink(client.c_str());
  unlink((authorityFolder_ + "/server").c_str());
  rmdir(authorityFolder_.c_str());
  authorityFolder_.clear();
  cookie_.assign(cookie_.size(), '\0');
  cookie_.clear();
}

bool VirtualDisplayManager::start() {
  if (!prepareAuthority()) {
    removeAuthority();
    return false;
  }
  const std::string serverAuthority = authorityFolder_ + "/server";
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    removeAuthority();
    return false;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    removeAuthority();
    return false;
  }
  if (child == 0) {
    // The server goes with the host.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    signal(SIGPIPE, SIG_DFL);  // ignored by the host, not by the server
    const int reportFd = dup(pipeFds[1]);  // without close-on-exec
    const std::string fd = std::to_string(reportFd);
    execl(xvfbPath_.c_str(), xvfbPath_.c_str(), "-displayfd", fd.c_str(), "-auth", serverAuthority.c_str(), "-screen",
          "0", kScreenSize, "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string number;
  pollfd fd{pipeFds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // A signal to the host (a child's end, a timer) is no reason to give up.
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[16];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  const size_t end = number.find('\n');
  const bool digits = end != std::string::npos && end > 0 &&
                      number.find_first_not_of("0123456789") == end;
  if (!digits || !publishAuthority(std::atoi(number.c_str())) || !DisplayReachable(":" + number.substr(0, end))) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    removeAuthority();
    return false;
  }
  server_ = child;
  number_ = std::atoi(number.c_str());
  name_ = ":" + std::to_string(number_);
  // Capture and injection of this process follow $DISPLAY.
  const char* before = std::getenv("DISPLAY");
  previousDisplay_ = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  setenv("DISPLAY", name_.c_str(), 1);
  return true;
}

std::string VirtualDisplayManager::retireIfOtherDisplayOnline() {
  if (name_.empty()) return {};
  const int number = number_;
  const std::string name = name_;
  if (!serverRunning()) {
    Log("[virtual-display] 自己建的虚拟屏被系统断开,放掉 display=" + std::to_string(number) + ",下次采集时重建");
    shutdown();
    if (onChanged_) onChanged_(kDisconnectedText, true);
    return name;
  }
  if (Mode() == "force" || !realDisplayOnline_()) return {};
  Log("[virtual-display] 已有别的显示器在线,销毁自己建的虚拟屏 display=" + std::to_string(number));
  shutdown();
  if (onChanged_) onChanged_(kRemovedText, false);
  return name;
}

void VirtualDisplayManager::shutdown() {
  if (name_.empty()) return;
  Log("[virtual-display] 销毁虚拟屏 display=" + std::to_string(number_));
  if (serverRunning()) {
    kill(server_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (waitpid(server_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  server_ = -1;
  if (CurrentDisplayVariable() == name_) {
    if (previousDisplay_) {
      setenv("DISPLAY", previousDisplay_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  removeAuthority();
  name_.clear();
  number_ = 0;
}

}  // namespace kestov
