#include "session/files/file_message.h"

#include <limits>

namespace kestov {
namespace {

constexpr std::string_view kResumeFlag = ",resume";
constexpr std::string_view kClipGetFlag = ",clipget=";
constexpr std::string_view kClipFlag = ",clip";

// The decimal digits at the start of `text`.
std::string_view LeadingDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

// The byte length of `text` cut to at most `limit` bytes without splitting a
// UTF-8 sequence.
size_t Utf8Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string SanitizeFileName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out.push_back(c);
  }
  out.resize(Utf8Cut(out, kMaxFileNameBytes));
  if (out.empty() || out == "." || out == "..") return std::string(kFallbackFileName);
  return out;
}

std::optional<FileOffer> ParseFileOffer(std::string_view params) {
  FileOffer offer;
  std::string_view name;
  const size_t bar = params.find('|');
  if (bar == std::string_view::npos) {
    name = kFallbackFileName;
  } else {
    name = params.substr(bar + 1);
    params = params.substr(0, bar);
  }
  const std::string_view digits = LeadingDigits(params);
  const auto size = ParseDecimal(digits);
  // The number must be followed by a flag or nothing ("12x" is no size).
  if (!size || (digits.size() < params.size() && params[digits.size()] != ',')) return std::nullopt;
  offer.size = *size;
  offer.resumable = params.find(kResumeFlag) != std::string_view::npos;
  const size_t clipGet = params.find(kClipGetFlag);
  if (clipGet != std::string_view::npos) {
    std::string_view key = params.substr(clipGet + kClipGetFlag.size());
    offer.clipKey = std::string(key.substr(0, key.find(',')));
  } else {
    offer.clipImage = params.find(kClipFlag) != std::string_view::npos;
  }
  offer.name = SanitizeFileName(name);
  return offer;
}

std::string FormatFileBegin(uint64_t size, std::string_view suffix, std::string_view name) {
  std::string text(kFileBeginPrefix);
  text += std::to_string(size);
  text += kResumeFlag;
  text += suffix;
  text += '|';
  text += name;
  return text;
}

std::optional<FileAck> ParseFileAck(std::string_view value) {
  const size_t bar = value.find('|');
  const auto received = ParseDecimal(value.substr(0, bar));
  if (!received) return std::nullopt;
  FileAck ack;
  ack.received = *received;
  ack.ok = bar != std::string_view::npos && value.substr(bar + 1) == "ok";
  return ack;
}

}  // namespace kestov
