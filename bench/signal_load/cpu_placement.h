// Where the server and the generator run: CPU lists as taskset writes them
// ("0,1", "2-7"), and pinning of the calling thread (a child forked after it
// inherits the set, as under `taskset`).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvan::bench {

// The CPUs of "0,1", "2-7" or "0,2-3"; nothing when the text is not such a list.
std::optional<std::vector<int>> ParseCpuList(const std::string& text);
std::string FormatCpuList(const std::vector<int>& cpus);
// The CPUs this thread may run on.
std::vector<int> AllowedCpus();
// Pins the calling thread (and what it starts later) to `cpus`; false with `error` set.
bool PinCurrentThread(const std::vector<int>& cpus, std::string* error);

struct CpuPlacement {
  bool pinned = false;
  std::vector<int> server;
  std::vector<int> load;
  std::string note;  // why nothing is pinned, when so
};

// The placement of `serverList` ("none": unpinned) and `loadList` (empty: every
// other allowed CPU). Unpinned, with a note, when the machine lacks the CPUs;
// false on a list that does not parse.
bool PlanCpuPlacement(const std::string& serverList, const std::string& loadList, CpuPlacement* out,
                      std::string* error);

}  // namespace orvan::bench
