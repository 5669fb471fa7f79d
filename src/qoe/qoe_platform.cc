#include "qoe/qoe_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace orvan::qoe {
namespace {

constexpr char kProcPrefix[] = "/proc/";
// /proc/stat's first line is all a sample needs; the rest (one line per CPU,
// interrupt counts) can be long.
constexpr size_t kProcStatBytes = 512;
// /proc/self/statm and /proc/self/stat are one short line each (a command name
// of at most 64 bytes in the latter): a buffer made ready for 64 KiB at every
// sample would cost more than reading them.
constexpr size_t kProcSelfBytes = 1024;
constexpr size_t kMaxTextBytes = 64 * 1024;
// The words of /proc/self/stat read after the command name (to num_threads).
constexpr size_t kStatWords = 18;
// Where the machine's own figures are: only there are /proc files kept open,
// the route watched and the uptime taken from the clock.
constexpr char kSystemProcRoot[] = "/proc";

// How many times this process is a forked child of the one that opened the
// descriptors and sockets below: those describe (or listen for) the parent,
// so a child opens its own. Counted by an atfork handler rather than by
// asking getpid() at every sample, a system call of its own.
std::atomic<uint32_t> g_forks{0};

uint32_t ForkGeneration() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

// procfs makes a file's text anew at every read from offset 0, so an open
// descriptor serves every later sample without the path lookup and open,
// which cost more than the read itself. Descriptors are kept for the
// process's life (a handful of paths); a forked child opens its own, since
// the parent's /proc/self ones would describe the parent.
class ProcFiles {
 public:
  static ProcFiles& instance() {
    static ProcFiles* files = new ProcFiles();  // never destroyed: samples may run at exit
    return *files;
  }

  // What fstat says of a path kept open (a /proc directory serves too).
  bool status(const std::string& path, struct stat& out) {
    const int fd = descriptor(path);
    return fd >= 0 && ::fstat(fd, &out) == 0;
  }

  bool read(const std::string& path, size_t maxBytes, std::string& out) {
    const int fd = descriptor(path);
    if (fd < 0) return false;
    out.resize(std::min(maxBytes, kMaxTextBytes));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, &out[got], out.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        out.clear();
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
  }

 private:
  int descriptor(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t generation = ForkGeneration();
    if (generation != generation_) {
      for (const auto& [name, fd] : fds_) ::close(fd);
      fds_.clear();
      generation_ = generation;
    }
    auto it = fds_.find(path);
    if (it != fds_.end()) return it->second;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds_.emplace(path, fd);
    return fd;
  }

  std::mutex mutex_;
  uint32_t generation_ = 0;
  std::map<std::string, int> fds_;
};

bool isProcPath(const std::string& path) { return path.rfind(kProcPrefix, 0) == 0; }

bool readText(const std::string& path, std::string& out, size_t maxBytes = kMaxTextBytes) {
  if (isProcPath(path)) return ProcFiles::instance().read(path, maxBytes, out);
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// The interface of the default IPv4 route (destination 0), or empty.
std::string defaultRouteInterface(const std::string& procRoot) {
  std::string text;
  if (!readText(procRoot + "/net/route", text)) return "";
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    if (destination == "00000000") return name;
  }
  return "";
}

// Whether the routing table may have changed since the last look: an
// rtnetlink socket subscribed to IPv4 route and link changes, drained without
// blocking. Reading /proc/net/route makes the kernel walk its routing table,
// which costs more than the rest of a sample together; the table rarely
// changes. Yes on the first look, when the socket cannot be had, and when
// the kernel dropped notices. Called with the caller's lock held.
class RouteChanges {
 public:
  ~RouteChanges() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool changed() {
    const uint32_t generation = ForkGeneration();
    if (!opened_ || generation != generation_) {  // a forked child listens on a socket of its own
      if (fd_ >= 0) ::close(fd_);
      fd_ = open();
      opened_ = true;
      generation_ = generation;
      return true;
    }
    if (fd_ < 0) return true;
    bool changed = false;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) changed = true;
      break;
    }
    return changed;
  }

 private:
  static int open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool opened_ = false;
  uint32_t generation_ = 0;
  int fd_ = -1;
};

// The default route's interface of the machine itself, read again only when
// a route or link changed.
std::string systemDefaultRouteInterface(const std::string& procRoot) {
  static std::mutex mutex;
  static auto* changes = new RouteChanges();  // never destroyed: samples may run at exit
  static auto* cached = new std::optional<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  if (changes->changed() || !cached->has_value()) *cached = defaultRouteInterface(procRoot);
  return **cached;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

QoeNetworkType classifyInterface(const std::string& dir) {
  if (pathExists(dir + "/wireless") || pathExists(dir + "/phy80211")) return QoeNetworkType::kWifi;
  std::string type;
  if (!readText(dir + "/type", type)) return QoeNetworkType::kUnknown;
  // ARPHRD_ETHER, and a physical device behind it.
  if (std::atoi(type.c_str()) == 1 && pathExists(dir + "/device")) return QoeNetworkType::kEthernet;
  return QoeNetworkType::kOther;
}

// What an interface is does not change while it keeps its name, so each
// interface folder is classified once; only the default route is read per
// sample.
QoeNetworkType cachedInterfaceType(const std::string& dir) {
  static std::mutex mutex;
  static auto* known = new std::map<std::string, QoeNetworkType>();  // never destroyed, as ProcFiles
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known->find(dir);
    if (it != known->end()) return it->second;
  }
  const QoeNetworkType type = classifyInterface(dir);
  // An interface that could not be read is asked again next time.
  if (type == QoeNetworkType::kUnknown) return type;
  std::lock_guard<std::mutex> lock(mutex);
  known->emplace(dir, type);
  return type;
}

// The first `count` blank-separated words of `text` from `from` on; fewer
// when the text ends first.
size_t words(const std::string& text, size_t from, std::string_view* out, size_t count) {
  size_t n = 0;
  size_t i = from;
  while (n < count) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    out[n++] = std::string_view(text).substr(start, i - start);
  }
  return n;
}

// A decimal number word; nothing for anything else.
std::optional<double> number(std::string_view word) {
  const std::string copy(word);  // short: kept in the string's own buffer
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// The process's CPU seconds (user and system, all threads, the exited ones
// included) and its thread count: what /proc/self/stat says as utime + stime
// and num_threads, had without asking the kernel to write that file each
// second. The CPU clock counts in nanoseconds where the file counts in
// ticks; /proc/self/task counts two links plus one per thread. False when
// either cannot be had (the caller then reads the file).
bool SystemProcessCpuAndThreads(double& cpuSeconds, int32_t& threads) {
  timespec cpu {};
  struct stat task {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) != 0) return false;
  if (!ProcFiles::instance().status(std::string(kSystemProcRoot) + "/self/task", task) || task.st_nlink < 3) {
    return false;
  }
  cpuSeconds = cpu.tv_sec + cpu.tv_nsec / 1e9;
  threads = static_cast<int32_t>(task.st_nlink - 2);
  return true;
}

}  // namespace

QoeNetworkType qoeCurrentNetworkType(const QoePlatformSources& sources) {
  const std::string name = sources.procRoot == kSystemProcRoot ? systemDefaultRouteInterface(sources.procRoot)
                                                               : defaultRouteInterface(sources.procRoot);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return QoeNetworkType::kUnknown;
  }
  return cachedInterfaceType(sources.sysClassNet + "/" + name);
}

QoeProcessMetrics qoeSampleProcessMetrics(QoeCpuSampleState& state, const QoePlatformSources& sources) {
  QoeProcessMetrics m;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  std::string text;
  std::string_view w[kStatWords];
  if (readText(sources.procRoot + "/self/statm", text, kProcSelfBytes) && words(text, 0, w, 2) == 2 && pageSize > 0) {
    // size, then resident, in pages
    if (const std::optional<double> resident = number(w[1])) m.memoryMb = *resident * pageSize / 1048576.0;
  }
  bool cpuMeasured = false;
  double cpuSeconds = 0;
  if (sources.procRoot == kSystemProcRoot && SystemProcessCpuAndThreads(cpuSeconds, m.threadCount)) {
    cpuMeasured = true;
  } else if (readText(sources.procRoot + "/self/stat", text, kProcSelfBytes) && ticksPerSecond > 0) {
    // The command name is in parentheses and may hold blanks and parentheses
    // itself. After it, w[0] is field 3 (state): utime 14, stime 15,
    // num_threads 20.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && words(text, close + 1, w, kStatWords) == kStatWords) {
      const std::optional<double> user = number(w[11]);
      const std::optional<double> system = number(w[12]);
      const std::optional<double> threads = number(w[17]);
      if (user && system && threads) {
        cpuSeconds = (*user + *system) / ticksPerSecond;
        cpuMeasured = true;
        m.threadCount = static_cast<int32_t>(*threads);
      }
    }
  }
  bool ticksRead = false;
  uint64_t busy = 0, total = 0;
  if (readText(sources.procRoot + "/stat", text, kProcStatBytes) && words(text, 0, w, 5) == 5 && w[0] == "cpu") {
    // cpu user nice system idle
    const std::optional<double> user = number(w[1]), nice = number(w[2]), system = number(w[3]),
                                idle = number(w[4]);
    if (user && nice && system && idle) {
      busy = static_cast<uint64_t>(*user) + static_cast<uint64_t>(*system) + static_cast<uint64_t>(*nice);
      total = busy + static_cast<uint64_t>(*idle);
      ticksRead = true;
    }
  }
  double uptime = 0;
  if (sources.procRoot == kSystemProcRoot) {
    // What /proc/uptime says, without asking the kernel to write it.
    timespec boot {};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) uptime = boot.tv_sec + boot.tv_nsec / 1e9;
  } else if (readText(sources.procRoot + "/uptime", text)) {
    uptime = std::atof(text.c_str());
  }
  // Counting them reads /sys: once per process.
  static const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  if (state.valid) {
    if (cpuMeasured && uptime > state.uptimeSeconds) {
      m.appCpu = std::clamp((cpuSeconds - state.processCpuSeconds) * 100.0 /
                                ((uptime - state.uptimeSeconds) * processors),
                            0.0, 100.0);
    }
    if (ticksRead && total != state.totalTicks) {
      m.systemCpu = std::min(100.0, static_cast<double>(busy - state.busyTicks) * 100.0 /
                                        static_cast<double>(total - state.totalTicks));
    }
  }
  state.valid = ticksRead || cpuMeasured;
  if (cpuMeasured) state.processCpuSeconds = cpuSeconds;
  state.uptimeSeconds = uptime;
  state.busyTicks = busy;
  state.totalTicks = total;
  return m;
}

}  // namespace orvan::qoe
