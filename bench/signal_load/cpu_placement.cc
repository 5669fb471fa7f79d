#include "cpu_placement.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace orvan::bench {

std::optional<std::vector<int>> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    size_t dash = item.find('-');
    std::string first = item.substr(0, dash);
    std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
    auto number = [](const std::string& s, int* out) {
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 4) return false;
      *out = std::atoi(s.c_str());
      return *out < CPU_SETSIZE;
    };
    int from = 0;
    int to = 0;
    if (!number(first, &from) || !number(last, &to) || to < from) return std::nullopt;
    for (int cpu = from; cpu <= to; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) return std::nullopt;
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::string FormatCpuList(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool PinCurrentThread(const std::vector<int>& cpus, std::string* error) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    *error = "cannot pin to CPUs " + FormatCpuList(cpus) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PlanCpuPlacement(const std::string& serverList, const std::string& loadList, CpuPlacement* out,
                      std::string* error) {
  *out = CpuPlacement{};
  if (serverList == "none") {
    out->note = "--server-cpus none";
    return true;
  }
  std::optional<std::vector<int>> server = ParseCpuList(serverList);
  if (!server) {
    *error = "--server-cpus must be a CPU list such as 0,1 or 0-1, or none (got \"" + serverList + "\")";
    return false;
  }
  // Pinning reaches the whole machine, not only the CPUs this process was started on.
  std::vector<int> online;
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  for (int cpu = 0; cpu < count; ++cpu) online.push_back(cpu);
  std::vector<int> load;
  if (!loadList.empty()) {
    std::optional<std::vector<int>> parsed = ParseCpuList(loadList);
    if (!parsed) {
      *error = "--load-cpus must be a CPU list such as 2-7 (got \"" + loadList + "\")";
      return false;
    }
    load = *parsed;
  } else {
    for (int cpu : AllowedCpus()) {
      if (!std::binary_search(server->begin(), server->end(), cpu)) load.push_back(cpu);
    }
  }
  auto exists = [&](int cpu) { return std::binary_search(online.begin(), online.end(), cpu); };
  if (!std::all_of(server->begin(), server->end(), exists) || !std::all_of(load.begin(), load.end(), exists)) {
    out->note = "this machine has CPUs " + FormatCpuList(online) + " only";
    return true;
  }
  if (load.empty()) {
    out->note = "no CPU is left for the generator beside the server's " + FormatCpuList(*server);
    return true;
  }
  out->pinned = true;
  out->server = *server;
  out->load = load;
  return true;
}

}  // namespace orvan::bench
