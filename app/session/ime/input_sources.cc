#include "session/ime/input_sources.h"

namespace kestov {

std::string CurrentSourceId(const std::vector<InputSourceEntry>& entries) {
  std::string id;
  for (const InputSourceEntry& entry : entries) {
    if (entry.cur) id = entry.id;
  }
  return id;
}

std::string NextSourceId(const std::vector<InputSourceEntry>& entries) {
  if (entries.size() < 2) return {};
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].cur) return entries[(i + 1) % entries.size()].id;
  }
  return entries[1].id;
}

}  // namespace kestov
