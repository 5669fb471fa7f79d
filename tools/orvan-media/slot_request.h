// The slot control requests a WHEP session's resource takes (POST
// resource?slot=N...): bind a slot to a stream, switch its audio or video
// forwarding. Pure rules, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::media {

inline constexpr int kMaxSlots = 34;
inline constexpr size_t kMaxNameLength = 128;

// Stream and application names: 1 to 128 of A-Z a-z 0-9 . _ - (no path or
// query syntax can ride in them).
bool IsValidName(std::string_view name);

struct SlotRequest {
  enum class Kind { kBind, kAudio, kVideo };
  Kind kind = Kind::kBind;
  int slot = 0;
  // kBind: empty unbinds. lowStream picks the publisher's second video track
  // ("stream_type=low"); paused and audioOff are the markers a client keeps
  // in its bind arguments ("paused=1", "audio=0").
  std::string stream;
  bool lowStream = false;
  bool paused = false;
  bool audioOff = false;
  // kAudio, kVideo: forward (true) or stop.
  bool on = true;
  // kVideo: a slot whose video stops when this one starts; -1 none.
  int partner = -1;
};

using QueryFields = std::vector<std::pair<std::string, std::string>>;

// Reads decoded query fields. Slots run 0..slotLimit-1. Keys it does not know
// (a play URL's own query, tokens) are ignored. On failure returns nothing and
// sets `problem` to the reason, for the 400 answer.
std::optional<SlotRequest> ParseSlotRequest(const QueryFields& query, int slotLimit, std::string* problem);

}  // namespace orvan::media
