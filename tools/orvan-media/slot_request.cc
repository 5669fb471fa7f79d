#include "slot_request.h"

#include <algorithm>

namespace orvan::media {
namespace {

const std::string* Find(const QueryFields& query, std::string_view key) {
  for (const auto& [name, value] : query) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A slot number: one or two decimal digits, below `limit`.
std::optional<int> ReadSlot(const std::string& text, int limit) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const int value = std::stoi(text);
  if (value >= limit) return std::nullopt;
  return value;
}

std::optional<bool> ReadFlag(const std::string& text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

}  // namespace

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<SlotRequest> ParseSlotRequest(const QueryFields& query, int slotLimit, std::string* problem) {
  const std::string* slotText = Find(query, "slot");
  if (slotText == nullptr) {
    *problem = "no slot";
    return std::nullopt;
  }
  SlotRequest request;
  const auto slot = ReadSlot(*slotText, slotLimit);
  if (!slot) {
    *problem = "slot must be a number from 0 to " + std::to_string(slotLimit - 1);
    return std::nullopt;
  }
  request.slot = *slot;
  const std::string* active = Find(query, "active");
  const std::string* audio = Find(query, "audio");
  const std::string* stream = Find(query, "stream");
  if (active != nullptr && stream == nullptr) {
    request.kind = SlotRequest::Kind::kVideo;
    const auto on = ReadFlag(*active);
    if (!on) {
      *problem = "active must be 0 or 1";
      return std::nullopt;
    }
    request.on = *on;
    if (const std::string* partner = Find(query, "partner")) {
      const auto p = ReadSlot(*partner, slotLimit);
      if (!p || *p == request.slot) {
        *problem = "partner must be another slot from 0 to " + std::to_string(slotLimit - 1);
        return std::nullopt;
      }
      request.partner = *p;
    }
    return request;
  }
  if (audio != nullptr && stream == nullptr) {
    request.kind = SlotRequest::Kind::kAudio;
    const auto on = ReadFlag(*audio);
    if (!on) {
      *problem = "audio must be 0 or 1";
      return std::nullopt;
    }
    request.on = *on;
    return request;
  }
  request.kind = SlotRequest::Kind::kBind;
  if (stream != nullptr && !stream->empty()) {
    if (!IsValidName(*stream)) {
      *problem = "stream must be 1 to 128 of A-Z a-z 0-9 . _ -";
      return std::nullopt;
    }
    request.stream = *stream;
  }
  if (const std::string* type = Find(query, "stream_type")) {
    if (*type != "low" && *type != "main") {
      *problem = "stream_type must be main or low";
      return std::nullopt;
    }
    request.lowStream = *type == "low";
  }
  if (const std::string* paused = Find(query, "paused")) request.paused = *paused == "1";
  if (audio != nullptr) request.audioOff = *audio == "0";
  return request;
}

}  // namespace orvan::media
