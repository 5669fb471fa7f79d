#include "session/dock/dock_messages.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kestov {
namespace {

// The code point at `i` and its length; a broken byte counts as one unit.
std::pair<uint32_t, size_t> CodePointAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

// Marks that belong to the character before them (combining marks, joiners,
// variation selectors, skin tones, tags).
bool Continues(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff) ||
         (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe20 && cp <= 0xfe2f) || cp == 0x200c || cp == 0x200d ||
         (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0x1f3fb && cp <= 0x1f3ff) || (cp >= 0xe0020 && cp <= 0xe007f) ||
         (cp >= 0xe0100 && cp <= 0xe01ef);
}

bool ParseLong(std::string_view text, long* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string DockJson(const std::vector<DockEntry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const DockEntry& e : entries) {
    nlohmann::json item = nlohmann::json::object();
    if (e.separator) {
      item["s"] = 1;
    } else {
      item["t"] = e.title;
      item["p"] = e.path;
      item["x"] = e.x;
      if (e.running) item["r"] = 1;
      if (!e.iconBase64.empty()) item["i"] = e.iconBase64;
    }
    array.push_back(std::move(item));
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<DockEntry>> ParseDockJson(std::string_view json) {
  if (json.size() > kMaxDockJsonBytes) return std::nullopt;
  const nlohmann::json array = nlohmann::json::parse(json, nullptr, false);
  if (!array.is_array() || array.size() > kMaxDockEntries) return std::nullopt;
  std::vector<DockEntry> entries;
  for (const auto& item : array) {
    if (!item.is_object()) return std::nullopt;
    DockEntry e;
    if (item.contains("s")) {
      e.separator = true;
      entries.push_back(e);
      continue;
    }
    const auto t = item.find("t");
    const auto p = item.find("p");
    const auto x = item.find("x");
    if (t == item.end() || !t->is_string() || p == item.end() || !p->is_string() || x == item.end() ||
        !x->is_number_integer()) {
      return std::nullopt;
    }
    e.title = t->get<std::string>();
    e.path = p->get<std::string>();
    e.x = x->get<long>();
    const auto r = item.find("r");
    e.running = r != item.end() && r->is_number_integer() && r->get<long>() == 1;
    const auto i = item.find("i");
    if (i != item.end() && i->is_string()) e.iconBase64 = i->get<std::string>();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> SplitDockChunks(std::string_view text, size_t units) {
  std::vector<std::string> pieces;
  if (units == 0) units = 1;
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    size_t taken = 0;
    while (i < text.size() && taken < units) {
      const auto [cp, n] = CodePointAt(text, i);
      taken += cp >= 0x10000 ? 2 : 1;
      i += n;
    }
    // Whole characters: the marks that follow the cut go with it.
    while (i < text.size()) {
      const auto [cp, n] = CodePointAt(text, i);
      if (!Continues(cp)) break;
      i += n;
    }
    pieces.emplace_back(text.substr(start, i - start));
    start = i;
  }
  return pieces;
}

std::vector<std::string> ChunkMessages(std::string_view prefix, const std::string& seq, std::string_view text,
                                       size_t units) {
  const std::vector<std::string> pieces = SplitDockChunks(text, units);
  std::vector<std::string> messages;
  for (size_t index = 0; index < pieces.size(); ++index) {
    messages.push_back(std::string(prefix) + seq + "," + std::to_string(index) + "," + std::to_string(pieces.size()) +
                       ":" + pieces[index]);
  }
  return messages;
}

DockRequest ParseDockGet(std::string_view rest) {
  DockRequest request;
  const size_t comma = rest.find(',');
  std::string_view seq = rest.substr(0, comma);
  long number = 0;
  request.seq = ParseLong(seq, &number) && number >= 0 ? std::string(seq) : "0";
  request.full = comma != std::string_view::npos && rest.substr(comma + 1) == "full";
  return request;
}

std::optional<DockOpen> ParseDockOpen(std::string_view rest) {
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  DockOpen open;
  if (!ParseLong(rest.substr(0, comma), &open.x)) return std::nullopt;
  open.path = std::string(rest.substr(comma + 1));
  return open;
}

std::string DockOpenMessage(long x, const std::string& path) {
  return std::string(kDockOpenPrefix) + std::to_string(x) + "," + path;
}

std::optional<std::pair<long, std::string>> DockReassembly::add(std::string_view rest) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, colon);
  const size_t a = header.find(',');
  const size_t b = a == std::string_view::npos ? a : header.find(',', a + 1);
  if (b == std::string_view::npos || header.find(',', b + 1) != std::string_view::npos) return std::nullopt;
  long seq = 0, index = 0, count = 0;
  if (!ParseLong(header.substr(0, a), &seq) || !ParseLong(header.substr(a + 1, b - a - 1), &index) ||
      !ParseLong(header.substr(b + 1), &count)) {
    return std::nullopt;
  }
  if (count < 1 || index < 0 || index >= count) return std::nullopt;
  const std::string_view chunk = rest.substr(colon + 1);
  if (index == 0) {
    active_ = true;
    seq_ = seq;
    count_ = count;
    parts_.clear();
    bytes_ = 0;
  } else if (!active_ || seq != seq_ || count != count_ || static_cast<size_t>(index) != parts_.size()) {
    return std::nullopt;
  }
  bytes_ += chunk.size();
  if (bytes_ > kMaxDockJsonBytes) {
    active_ = false;
    parts_.clear();
    return std::nullopt;
  }
  parts_.emplace_back(chunk);
  if (static_cast<long>(parts_.size()) < count_) return std::nullopt;
  std::string whole;
  for (const auto& part : parts_) whole += part;
  active_ = false;
  parts_.clear();
  bytes_ = 0;
  return std::make_pair(seq_, std::move(whole));
}

}  // namespace kestov
