#include "session/ime/input_source_list.h"

#include <nlohmann/json.hpp>

namespace kestov {
namespace {

bool HasControlCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// At most `limit` bytes of `text`, not ending inside a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool IsUsableInputSourceId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxInputSourceIdBytes && !HasControlCharacters(id);
}

std::string InputSourceListMessage(const std::vector<InputSourceEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const InputSourceEntry& entry : entries) {
    if (list.size() == kMaxInputSources) break;
    if (!entry.id.empty() && !IsUsableInputSourceId(entry.id)) continue;
    std::string name = CutUtf8(entry.name, kMaxInputSourceNameBytes);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    list.push_back({{"id", entry.id}, {"name", name}, {"cur", entry.cur}});
  }
  // Names are the system's; replace what is not UTF-8 rather than fail.
  return std::string(kInputSourceListPrefix) + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<InputSourceEntry>> ParseInputSourceList(std::string_view json, std::string* why) {
  auto refuse = [why](const std::string& reason) -> std::optional<std::vector<InputSourceEntry>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (json.size() > kMaxInputSourceListBytes)
    return refuse("list too long (" + std::to_string(json.size()) + " bytes)");
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return refuse("not JSON");
  if (!parsed.is_array()) return refuse("not an array");
  if (parsed.size() > kMaxInputSources) return refuse("too many entries (" + std::to_string(parsed.size()) + ")");
  std::vector<InputSourceEntry> entries;
  for (const nlohmann::json& item : parsed) {
    if (!item.is_object()) return refuse("an entry is not an object");
    InputSourceEntry entry;
    if (auto id = item.find("id"); id != item.end()) {
      if (!id->is_string()) return refuse("an id is not a text");
      entry.id = id->get<std::string>();
      if (!entry.id.empty() && !IsUsableInputSourceId(entry.id))
        return refuse("an id is too long or has control characters");
    }
    entry.name = "?";
    if (auto name = item.find("name"); name != item.end() && name->is_string()) {
      entry.name = name->get<std::string>();
      if (entry.name.size() > kMaxInputSourceNameBytes || HasControlCharacters(entry.name)) {
        return refuse("a name is too long or has control characters");
      }
    }
    if (auto cur = item.find("cur"); cur != item.end()) entry.cur = cur->is_boolean() && cur->get<bool>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kestov
