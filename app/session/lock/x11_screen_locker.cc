// The X11 session's lockers behind IScreenLocker.
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/child_spawn.h"
#include "platform/linux/x11_connection.h"
#include "session/lock/screen_locker.h"

namespace kestov {
namespace {

constexpr const char* kLockerEnv = "KESTOVVEXI_SCREEN_LOCKER";

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Whether the environment of process `dir` names `displayName` (any display
// when empty).
bool OnDisplay(const std::string& dir, const std::string& displayName) {
  if (displayName.empty()) return true;
  std::ifstream file(dir + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(file, entry, '\0')) {
    if (entry.rfind("DISPLAY=", 0) == 0) return entry.substr(8) == displayName;
  }
  return false;
}

// Whether a process of this user named `comm` runs on `displayName` (a
// locker of another X server locks another screen).
bool OwnProcessRuns(const std::string& comm, const std::string& displayName = {}) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream file(dir + "/comm");
    std::string name;
    if (std::getline(file, name) && name == comm && OnDisplay(dir, displayName)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Runs `argv` on `displayName`; its pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& displayName) {
  return SpawnChild({argv, EnvironmentWithDisplay(displayName)});
}

// Runs a locker's command and waits; its exit status (-1: did not run) and
// standard output.
int RunCommand(const std::vector<std::string>& argv, const std::string& displayName, std::string* output) {
  return RunChild({argv, EnvironmentWithDisplay(displayName)}, output, 65536);
}

class X11ScreenLocker : public IScreenLocker {
 public:
  enum class Kind { kXScreenSaver, kLightLocker, kI3lock };

  X11ScreenLocker(Kind kind, std::string displayName, std::string program)
      : kind_(kind), displayName_(std::move(displayName)), program_(std::move(program)) {}

  ~X11ScreenLocker() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The locker we started stays: the screen stays locked when the host
    // goes. Only its zombie is not left behind by us (it is reparented).
    if (display_) orvan::internal::CloseX11Connection(display_);
  }

  std::string name() const override {
    switch (kind_) {
      case Kind::kXScreenSaver:
        return "xscreensaver";
      case Kind::kLightLocker:
        return "light-locker";
      case Kind::kI3lock:
        return "i3lock";
    }
    return {};
  }

  bool locked() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return lockedLocked();
  }

  bool lock() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lockedLocked()) return true;
    switch (kind_) {
      case Kind::kXScreenSaver:
        return RunCommand({"xscreensaver-command", "-lock"}, displayName_, nullptr) == 0;
      case Kind::kLightLocker:
        return RunCommand({"light-locker-command", "-l"}, displayName_, nullptr) == 0;
      case Kind::kI3lock:
        // -n: i3lock stays our child, and ends when unlocked.
        child_ = Spawn({program_, "-n", "-c", "1e1e1e"}, displayName_);
        return child_ > 0;
    }
    return false;
  }

  bool keyboardGrabbed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    const int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    if (result == GrabSuccess) {
      XUngrabKeyboard(display, CurrentTime);
      XSync(display, False);
      return false;
    }
    return result == AlreadyGrabbed || result == GrabFrozen;
  }

 private:
  Display* connection() {
    if (display_ && orvan::internal::X11ConnectionLost(display_)) {
      orvan::internal::CloseX11Connection(display_);
      display_ = nullptr;
    }
    if (!display_) display_ = orvan::internal::OpenX11Connection(displayName_);
    return display_;
  }

  bool lockedLocked() {
    switch (kind_) {
      case Kind::kXScreenSaver: {
        std::string out;
        return RunCommand({"xscreensaver-command", "-time"}, displayName_, &out) == 0 &&
               out.find("locked") != std::string::npos;
      }
      case Kind::kLightLocker: {
        std::string out;
        return RunCommand({"light-locker-command", "-q"}, displayName_, &out) == 0 &&
               out.find(" active") != std::string::npos;
      }
      case Kind::kI3lock:
        if (child_ > 0) {
          int status = 0;
          const pid_t done = ::waitpid(child_, &status, WNOHANG);
          if (done == child_ || (done < 0 && errno == ECHILD)) child_ = -1;
        }
        // One the user started counts as well.
        return child_ > 0 || OwnProcessRuns("i3lock", displayName_);
    }
    return false;
  }

  const Kind kind_;
  const std::string displayName_;
  const std::string program_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  pid_t child_ = -1;
};

bool XScreenSaverRuns(const std::string& displayName) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (!display) return false;
  const Atom version = XInternAtom(display, "_SCREENSAVER_VERSION", True);
  bool found = false;
  if (version != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), version, 0, 16, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success) {
      found = type != None;
      if (data) XFree(data);
    }
  }
  orvan::internal::CloseX11Connection(display);
  return found;
}

}  // namespace

std::unique_ptr<IScreenLocker> DetectScreenLocker(const std::string& displayName, std::string* why) {
  const char* forced = std::getenv(kLockerEnv);
  const std::string pick = forced ? forced : "";
  auto none = [why](const std::string& reason) -> std::unique_ptr<IScreenLocker> {
    if (why) *why = reason;
    return nullptr;
  };
  if (pick == "none") return none(std::string(kLockerEnv) + "=none");
  using Kind = X11ScreenLocker::Kind;
  if (pick == "xscreensaver" || (pick.empty() && XScreenSaverRuns(displayName))) {
    if (FindOnPath("xscreensaver-command").empty()) return none("xscreensaver-command is not installed");
    return std::make_unique<X11ScreenLocker>(Kind::kXScreenSaver, displayName, "xscreensaver-command");
  }
  if (pick == "light-locker" || (pick.empty() && OwnProcessRuns("light-locker"))) {
    if (FindOnPath("light-locker-command").empty()) return none("light-locker-command is not installed");
    return std::make_unique<X11ScreenLocker>(Kind::kLightLocker, displayName, "light-locker-command");
  }
  if (!pick.empty() && pick != "i3lock") return none("unknown " + std::string(kLockerEnv) + " " + pick);
  const std::string i3lock = FindOnPath("i3lock");
  if (i3lock.empty()) return none("no screen locker (i3lock, xscreensaver, light-locker) found");
  return std::make_unique<X11ScreenLocker>(Kind::kI3lock, displayName, i3lock);
}

}  // namespace kestov
