#include "qoe/qoe_platform.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>
#include <thread>

namespace orvan::qoe {
namespace {

bool readText(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// The interface of the default IPv4 route (destination 0), or empty.
std::string defaultRouteInterface(const std::string& procRoot) {
  std::ifstream in(procRoot + "/net/route");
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

}  // namespace

QoeNetworkType qoeCurrentNetworkType(const QoePlatformSources& sources) {
  const std::string name = defaultRouteInterface(sources.procRoot);
  if (name.empty() || name.find('/') != std::string::npos) return QoeNetworkType::kUnknown;
  const std::string dir = sources.sysClassNet + "/" + name;
  if (pathExists(dir + "/wireless") || pathExists(dir + "/phy80211")) return QoeNetworkType::kWifi;
  std::string type;
  if (!readText(dir + "/type", type)) return QoeNetworkType::kUnknown;
  // ARPHRD_ETHER, and a physical device behind it.
  if (std::stoi("0" + type.substr(0, type.find_first_not_of("0123456789"))) == 1 && pathExists(dir + "/device")) {
    return QoeNetworkType::kEthernet;
  }
  return QoeNetworkType::kOther;
}

QoeProcessMetrics qoeSampleProcessMetrics(QoeCpuSampleState& state, const QoePlatformSources& sources) {
  QoeProcessMetrics m;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  std::string text;
  if (readText(sources.procRoot + "/self/statm", text)) {
    std::istringstream in(text);
    long long size = 0, resident = 0;
    if (in >> size >> resident && pageSize > 0) m.memoryMb = static_cast<double>(resident) * pageSize / 1048576.0;
  }
  bool cpuMeasured = false;
  double cpuSeconds = 0;
  if (readText(sources.procRoot + "/self/stat", text)) {
    // Fields after the command name, which is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(text.substr(close + 2));
      std::string field;
      std::vector<std::string> rest;
      while (in >> field) rest.push_back(field);
      // rest[0] is field 3 (state): utime 14, stime 15, num_threads 20.
      if (rest.size() > 17 && ticksPerSecond > 0) {
        cpuSeconds = (std::stod(rest[11]) + std::stod(rest[12])) / ticksPerSecond;
        cpuMeasured = true;
        m.threadCount = std::stoi(rest[17]);
      }
    }
  }
  bool ticksRead = false;
  uint64_t busy = 0, total = 0;
  if (readText(sources.procRoot + "/stat", text)) {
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
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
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
