// The texts of the "dock:" family: the host's applications (running ones and
// favourites) as a JSON array of entries with one-letter keys, cut into
// numbered chunks of about 8000 UTF-16 code units; the controller's request
// and its click. Pure functions and a reassembly, free-threaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

inline constexpr std::string_view kDockGetPrefix = "dock:get=";
inline constexpr std::string_view kDockOpenPrefix = "dock:open=";
inline constexpr std::string_view kDockPartPrefix = "dock:part=";
inline constexpr std::string_view kDockOk = "dock:ok";
inline constexpr std::string_view kDockErrPrefix = "dock:err=";
// A chunk's length in UTF-16 code units (a piece may be a few units longer:
// characters are never split).
inline constexpr size_t kDockChunkUnits = 8000;
// Icons travel as 64 by 64 pixel PNG images.
inline constexpr int kDockIconPixels = 64;
// What a controller takes: entries, and bytes of one reassembled list.
inline constexpr size_t kMaxDockEntries = 256;
inline constexpr size_t kMaxDockJsonBytes = 4 * 1024 * 1024;

struct DockEntry {
  bool separator = false;
  std::string title;  // t
  std::string path;   // p: the application's .desktop file
  long x = 0;         // position among all items
  bool running = false;
  std::string iconBase64;  // i: base64 PNG, when sent
  bool operator==(const DockEntry&) const = default;
};

std::string DockJson(const std::vector<DockEntry>& entries);
// The entries of a peer's JSON; nothing when it is not an array of entries
// within the limits (a malformed entry refuses the whole list).
std::optional<std::vector<DockEntry>> ParseDockJson(std::string_view json);

// The text cut into pieces of kDockChunkUnits UTF-16 units, each widened to
// the end of its last character and of the combining marks that follow it.
std::vector<std::string> SplitDockChunks(std::string_view text, size_t units = kDockChunkUnits);
// The messages "<prefix><seq>,<index>,<count>:<chunk>" for `text`; none for
// an empty text.
std::vector<std::string> ChunkMessages(std::string_view prefix, const std::string& seq, std::string_view text,
                                       size_t units = kDockChunkUnits);

struct DockRequest {
  std::string seq;  // "0" when empty
  bool full = false;
};
// The text after "dock:get=".
DockRequest ParseDockGet(std::string_view rest);

struct DockOpen {
  long x = 0;
  std::string path;
};
// The text after "dock:open=": "<x>,<path>" (the path may hold commas).
std::optional<DockOpen> ParseDockOpen(std::string_view rest);
std::string DockOpenMessage(long x, const std::string& path);

// The controller's reassembly of "dock:part=" chunks: index 0 starts a copy,
// the next index continues it, anything else is ignored (a gap spoils the
// copy until the next index 0).
class DockReassembly {
 public:
  // The text after "dock:part="; the whole JSON and its seq when this chunk
  // completed a copy.
  std::optional<std::pair<long, std::string>> add(std::string_view rest);

 private:
  bool active_ = false;
  long seq_ = 0;
  long count_ = 0;
  std::vector<std::string> parts_;
  size_t bytes_ = 0;
};

}  // namespace kestov
