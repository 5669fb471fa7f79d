#include "qoe/qoe_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace orvan::qoe {
namespace {

constexpr char kProcPrefix[] = "/proc/";
// /proc/stat's first line is all a sample needs; the rest (one line per CPU,
// interrupt counts) can be long.
constexpr size_t kProcStatBytes = 512;
constexpr size_t kMaxTextBytes = 64 * 1024;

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
    const pid_t pid = ::getpid();
    if (pid != pid_) {
      for (const auto& [name, fd] : fds_) ::close(fd);
      fds_.clear();
      pid_ = pid;
    }
    auto it = fds_.find(path);
    if (it != fds_.end()) return it->second;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds_.emplace(path, fd);
    return fd;
  }

  std::mutex mutex_;
  pid_t pid_ = 0;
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

// The fields of /proc/<pid>/stat after the command name (which is in
// parentheses and may hold blanks), from field 3 on.
bool statFields(const std::string& text, std::vector<std::string>& rest) {
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  while (in >> field) rest.push_back(field);
  return true;
}

}  // namespace

QoeNetworkType qoeCurrentNetworkType(const QoePlatformSources& sources) {
  const std::string name = defaultRouteInterface(sources.procRoot);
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
  if (readText(sources.procRoot + "/self/statm", text)) {
    long long size = 0, resident = 0;
    std::istringstream in(text);
    if (in >> size >> resident && pageSize > 0) m.memoryMb = static_cast<double>(resident) * pageSize / 1048576.0;
  }
  bool cpuMeasured = false;
  double cpuSeconds = 0;
  std::vector<std::string> rest;
  // rest[0] is field 3 (state): utime 14, stime 15, num_threads 20.
  if (readText(sources.procRoot + "/self/stat", text) && statFields(text, rest) && rest.size() > 17 &&
      ticksPerSecond > 0) {
    cpuSeconds = (std::atof(rest[11].c_str()) + std::atof(rest[12].c_str())) / ticksPerSecond;
    cpuMeasured = true;
    m.threadCount = std::atoi(rest[17].c_str());
  }
  bool ticksRead = false;
  uint64_t busy = 0, total = 0;
  if (readText(sources.procRoot + "/stat", text, kProcStatBytes)) {
    std::istringstream in(text);
    std::string cpu;
    uint64_t user = 0, nice = 0, system = 0, idle = 0;
    if (in >> cpu >> user >> nice >> system >> idle && cpu == "cpu") {
      busy = user + system + nice;
      total = busy + idle;
      ticksRead = true;
    }
  }
  double uptime = 0;
  if (readText(sources.procRoot + "/uptime", text)) uptime = std::atof(text.c_str());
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
