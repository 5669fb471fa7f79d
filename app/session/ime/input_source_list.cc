#include "session/ime/input_source_list.h"

#include <nlohmann/json.hpp>

#include "wire/utf8_text.h"

namespace kestov {
namespace {


bool HasControlCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A system's name as the peer may read it: bytes of no well-formed UTF-8
// sequence as U+FFFD, control characters as spaces, then cut between
// characters to the limit (replacing first: a replacement is three bytes).
std::string ListedName(std::string_view text) {
  std::string out = orvan::wire::ReplaceInvalidUtf8(text);
  // Bytes below 0x80 are never part of a multi-byte sequence.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return orvan::wire::CutUtf8(out, kMaxInputSourceNameBytes);
}


}  // namespace

// An id goes back to the host as the peer read it: one that JSON would have
// to alter is no id the host could find again.
bool IsUsableInputSourceId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxInputSourceIdBytes && !HasControlCharacters(id) && orvan::wire::IsWellFormedUtf8(id);
}

std::string InputSourceListMessage(const std::vector<InputSourceEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const InputSourceEntry& entry : entries) {
    if (list.size() == kMaxInputSources) break;
    if (!entry.id.empty() && !IsUsableInputSourceId(entry.id)) continue;
    list.push_back({{"id", entry.id}, {"name", ListedName(entry.name)}, {"cur", entry.cur}});
  }
  // Every text is UTF-8 by now; replacing is only a second guard.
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
