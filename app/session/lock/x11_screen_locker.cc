// The X11 session's lockers behind IScreenLocker.
//
// A locker is known by what it runs, never by the name it shows: the i3lock
// this host started (its pid and start time), or a process of this user
// connected to this display's X server whose executable is the system's
// locker program (root's file under the system's program folders, see
// platform/trusted_executable.h).
// "It holds the keyboard" means: someone holds the keyboard grab, the
// topmost window covering the screen belongs to that locker (the X Resource
// extension names the pid of the client that made a window), and that
// process is its own (platform/process_integrity.h): the system's i3lock
// started with a preloaded library or under a tracer types into another
// program's hands. X has no
// request that names the grab's holder, so for i3lock the grab is known to
// be its own by the helper process it starts only after grabbing; until then
// another client may hold the grab while i3lock retries and then gives up.
// An i3lock that forked into the background after connecting shows the pid
// of its first process on its window and is not accepted (the unlock fails
// safe); the host starts its own with -n, as xss-lock does.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/child_spawn.h"
#include "platform/linux/x11_connection.h"
#include "platform/process_integrity.h"
#include "platform/trusted_executable.h"
#include "session/lock/screen_locker.h"

namespace kestov {
namespace {

constexpr const char* kLockerEnv = "KESTOVVEXI_SCREEN_LOCKER";
// The X Resource extension's first version that names a client's pid.
constexpr int kXResMajor = 1;
constexpr int kXResMinor = 2;

// The executables whose windows count as each locker's (xscreensaver draws
// through helpers of its own).
const std::vector<std::string> kI3lockPrograms = {"i3lock"};
const std::vector<std::string> kXScreenSaverPrograms = {"xscreensaver", "xscreensaver-gfx", "xscreensaver-auth"};
const std::vector<std::string> kLightLockerPrograms = {"light-locker"};

// The first `program` on PATH that is a system program: a file the user
// could have put earlier on PATH is passed over.
std::string FindSystemProgramOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        char resolved[4096];
        if (::realpath(candidate.c_str(), resolved) && IsSystemProgramFile(resolved)) return resolved;
      }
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

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `pid` is this user's process on `displayName` (a locker of another
// X server locks another screen) running one of `programs` as installed by
// the system.
bool RunsSystemProgram(pid_t pid, const std::vector<std::string>& programs, const std::string& displayName) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const std::optional<std::string> exe = SystemProgramOf(pid);
  if (!exe) return false;
  bool listed = false;
  for (const std::string& name : programs) listed = listed || BaseName(*exe) == name;
  return listed && OnDisplay(dir, displayName);
}

// Every process RunsSystemProgram accepts.
std::set<pid_t> SystemProgramsRunning(const std::vector<std::string>& programs, const std::string& displayName = {}) {
  std::set<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (RunsSystemProgram(pid, programs, displayName)) pids.insert(pid);
  }
  ::closedir(proc);
  return pids;
}

// Runs `argv` on `displayName`; its pid or -1. Without loader variables: a
// locker that will receive the password loads nothing this environment names
// (and would not count as the locker if it did).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& displayName) {
  return SpawnChild({argv, WithoutLoaderVariables(EnvironmentWithDisplay(displayName))});
}

// Runs a locker's command and waits; its exit status (-1: did not run) and
// standard output.
int RunCommand(const std::vector<std::string>& argv, const std::string& displayName, std::string* output) {
  return RunChild({argv, EnvironmentWithDisplay(displayName)}, output, 65536);
}

// Whether another client holds the keyboard grab now.
bool KeyboardGrabbedByAnother(Display* display) {
  const int result =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
  }
  return result == AlreadyGrabbed || result == GrabFrozen;
}

bool XResNamesPids(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XResQueryExtension(display, &event, &error)) return false;
  if (!XResQueryVersion(display, &major, &minor)) return false;
  return major > kXResMajor || (major == kXResMajor && minor >= kXResMinor);
}

// The pid of the client that made `window` (-1: unknown, e.g. over TCP).
pid_t ClientPidOf(Display* display, Window window) {
  XResClientIdSpec spec{};
  spec.client = window;
  spec.mask = XRES_CLIENT_ID_PID_MASK;
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return -1;
  pid_t pid = -1;
  for (long i = 0; i < count; ++i) {
    const pid_t value = XResGetClientPid(&ids[i]);
    if (value > 0) pid = value;
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

// The pids of the clients connected to the X server of `display` now: a
// locker of another (or an earlier) X server of the same name locks no
// screen here.
std::set<pid_t> ClientPidsOf(Display* display) {
  std::set<pid_t> pids;
  int count = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(display, &count, &clients)) return pids;
  std::vector<XResClientIdSpec> specs(static_cast<size_t>(count > 0 ? count : 0));
  for (size_t i = 0; i < specs.size(); ++i) {
    specs[i].client = clients[i].resource_base;
    specs[i].mask = XRES_CLIENT_ID_PID_MASK;
  }
  if (clients) XFree(clients);
  long found = 0;
  XResClientIdValue* ids = nullptr;
  if (specs.empty() || XResQueryClientIds(display, static_cast<long>(specs.size()), specs.data(), &found, &ids) != Success)
    return pids;
  for (long i = 0; i < found; ++i) {
    const pid_t pid = XResGetClientPid(&ids[i]);
    if (pid > 0) pids.insert(pid);
  }
  XResClientIdsDestroy(found, ids);
  return pids;
}

// The topmost window shown on the screen when it covers the whole screen
// (where a locker puts its own); None otherwise.
Window TopmostCoveringWindow(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes rootAttributes{};
  if (!XGetWindowAttributes(display, root, &rootAttributes)) return None;
  Window rootReturn = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return None;
  Window found = None;
  // Bottom to top: the last one shown is the one on top.
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
    const int right = attributes.x + attributes.width + 2 * attributes.border_width;
    const int bottom = attributes.y + attributes.height + 2 * attributes.border_width;
    if (attributes.x <= 0 && attributes.y <= 0 && right >= rootAttributes.width && bottom >= rootAttributes.height)
      found = children[i];
    break;
  }
  if (children) XFree(children);
  return found;
}

class X11ScreenLocker : public IScreenLocker {
 public:
  enum class Kind { kXScreenSaver, kLightLocker, kI3lock };

  // `program`: the system's i3lock, xscreensaver-command or
  // light-locker-command.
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
        return RunCommand({program_, "-lock"}, displayName_, nullptr) == 0;
      case Kind::kLightLocker:
        return RunCommand({program_, "-l"}, displayName_, nullptr) == 0;
      case Kind::kI3lock: {
        // -n: i3lock stays our child, and ends when unlocked.
        child_ = Spawn({program_, "-n", "-c", "1e1e1e"}, displayName_);
        if (child_ <= 0) return false;
        const std::optional<uint64_t> started = ProcessStartTime(child_);
        childStart_ = started.value_or(0);
        return true;
      }
    }
    return false;
  }

  bool lockerHoldsKeyboard(std::string* doubt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto refuse = [doubt](const std::string& why) {
      if (doubt) *doubt = why;
      return false;
    };
    const std::set<pid_t> lockers = provenLockersLocked();
    if (lockers.empty()) return refuse("no locker installed by the system runs");
    Display* display = connection();
    if (!display) return refuse("the display does not open");
    if (!XResNamesPids(display)) return refuse("the X server cannot name a window's program (X-Resource 1.2)");
    if (!KeyboardGrabbedByAnother(display)) return refuse("nobody holds the keyboard");
    const Window top = TopmostCoveringWindow(display);
    if (top == None) return refuse("no window covers the screen");
    const pid_t owner = ClientPidOf(display, top);
    if (lockers.count(owner) == 0) return refuse("the window on top is not the locker's");
    // The system's locker is not ours to trust when another program steers
    // it (started with a loader variable, traced, running foreign code): the
    // keys typed into it would be that program's.
    const ProcessIntegrity integrity = CheckProcessIntegrity(owner, ::getuid());
    if (!integrity.intact) return refuse("the locker is not its own: " + integrity.doubt);
    // i3lock starts a helper of its own (the same program) only once it
    // holds the keyboard and the pointer: without it, the grab may be
    // another client's while i3lock still tries (and then gives up).
    if (kind_ == Kind::kI3lock) {
      bool helper = false;
      for (pid_t pid : SystemProgramsRunning(kI3lockPrograms, displayName_)) helper = helper || ParentProcessOf(pid) == owner;
      if (!helper) return refuse("the locker has not taken the keyboard");
    }
    // Still held once the window is known (a grab let go meanwhile).
    if (!KeyboardGrabbedByAnother(display)) return refuse("nobody holds the keyboard");
    return true;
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

  // Whether the i3lock this host started still runs (the same process: its
  // start time is the one it had).
  bool ownChildRunsLocked() {
    if (child_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(child_, &status, WNOHANG);
    if (done == child_ || (done < 0 && errno == ECHILD) || ProcessStartTime(child_) != childStart_) {
      child_ = -1;
      return false;
    }
    return true;
  }

  const std::vector<std::string>& programs() const {
    switch (kind_) {
      case Kind::kXScreenSaver:
        return kXScreenSaverPrograms;
      case Kind::kLightLocker:
        return kLightLockerPrograms;
      case Kind::kI3lock:
        break;
    }
    return kI3lockPrograms;
  }

  // The locker processes that are clients of this display's X server now
  // (empty when it cannot say), and the i3lock this host started.
  std::set<pid_t> provenLockersLocked() {
    std::set<pid_t> pids;
    Display* display = connection();
    if (display && XResNamesPids(display)) {
      // Only the server's clients are looked at: the state is watched every
      // second while a controller has full access, and a walk of every
      // process on a busy machine cost about 1 % of a core.
      for (pid_t pid : ClientPidsOf(display))
        if (RunsSystemProgram(pid, programs(), displayName_)) pids.insert(pid);
    }
    if (kind_ == Kind::kI3lock && ownChildRunsLocked()) pids.insert(child_);
    return pids;
  }

  bool lockedLocked() {
    switch (kind_) {
      case Kind::kXScreenSaver: {
        std::string out;
        return RunCommand({program_, "-time"}, displayName_, &out) == 0 && out.find("locked") != std::string::npos;
      }
      case Kind::kLightLocker: {
        std::string out;
        return RunCommand({program_, "-q"}, displayName_, &out) == 0 && out.find(" active") != std::string::npos;
      }
      case Kind::kI3lock:
        // One the user started counts as well, when it is the system's.
        return !provenLockersLocked().empty();
    }
    return false;
  }

  const Kind kind_;
  const std::string displayName_;
  const std::string program_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  pid_t child_ = -1;
  uint64_t childStart_ = 0;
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
    const std::string command = FindSystemProgramOnPath("xscreensaver-command");
    if (command.empty()) return none("xscreensaver-command is not installed");
    return std::make_unique<X11ScreenLocker>(Kind::kXScreenSaver, displayName, command);
  }
  if (pick == "light-locker" || (pick.empty() && !SystemProgramsRunning(kLightLockerPrograms).empty())) {
    const std::string command = FindSystemProgramOnPath("light-locker-command");
    if (command.empty()) return none("light-locker-command is not installed");
    return std::make_unique<X11ScreenLocker>(Kind::kLightLocker, displayName, command);
  }
  if (!pick.empty() && pick != "i3lock") return none("unknown " + std::string(kLockerEnv) + " " + pick);
  const std::string i3lock = FindSystemProgramOnPath("i3lock");
  if (i3lock.empty()) return none("no screen locker (i3lock, xscreensaver, light-locker) installed by the system");
  return std::make_unique<X11ScreenLocker>(Kind::kI3lock, displayName, i3lock);
}

}  // namespace kestov
