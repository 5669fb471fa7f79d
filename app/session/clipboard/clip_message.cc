#include "session/clipboard/clip_message.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "session/protocol/control_message.h"
#include "wire/base64.h"
#include "wire/json_limits.h"
#include "wire/utf8_text.h"

namespace kestov {
namespace {

constexpr std::string_view kHello = "clip:hello=1";
constexpr std::string_view kTextPrefix = "clip:text=";
constexpr std::string_view kOfferPrefix = "clip:offer=";
constexpr std::string_view kGetPrefix = "clip:get=";
constexpr std::string_view kGonePrefix = "clip:gone=";
constexpr std::string_view kDataPrefix = "clip:data=";
constexpr std::string_view kImageKind = "image";
constexpr std::string_view kFilesKind = "files";
constexpr const char* kFallbackFileName = "file.bin";
constexpr const char* kNameKey = "name";
constexpr const char* kRawNameKey = "rawName";
constexpr const char* kSizeKey = "size";

// Base64 grows 3 bytes into 4; a files offer's JSON is bounded by its names:
// the displayable one with every byte a six-character escape, the raw one as
// base64.
constexpr size_t kMaxRawNameBase64Bytes = (kMaxClipFileNameBytes + 2) / 3 * 4;
constexpr size_t kMaxOfferJsonBytes = kMaxClipOfferFiles * (6 * kMaxClipFileNameBytes + kMaxRawNameBase64Bytes + 64);

template <typename T>
std::optional<T> ParseUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ClipMessage> Fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return std::nullopt;
}

std::string CleanFileName(const std::string& raw) {
  std::string name = raw;
  if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return kFallbackFileName;
  return name;
}

std::optional<ClipMessage> ParseOffer(std::string_view rest, std::string* error) {
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return Fail(error, "offer without a kind");
  ClipMessage message;
  const auto seq = ParseUnsigned<uint32_t>(rest.substr(0, comma));
  if (!seq || *seq == 0) return Fail(error, "offer with a bad sequence number");
  message.seq = *seq;
  rest.remove_prefix(comma + 1);
  const size_t kindEnd = rest.find(',');
  const std::string_view kind = rest.substr(0, kindEnd);
  const std::string_view tail = kindEnd == std::string_view::npos ? std::string_view() : rest.substr(kindEnd + 1);
  if (kind == kImageKind) {
    if (!tail.empty()) return Fail(error, "image offer with a tail");
    message.kind = ClipMessageKind::kImageOffer;
    return message;
  }
  if (kind != kFilesKind) return Fail(error, "offer of an unknown kind");
  if (tail.size() > kMaxOfferJsonBytes * 4 / 3 + 4) return Fail(error, "files offer too large");
  std::string json;
  if (!orvan::wire::Base64Decode(tail, &json)) return Fail(error, "files offer not base64");
  const nlohmann::json list = orvan::wire::ParseJsonBounded(json);
  if (!list.is_array() || list.empty()) return Fail(error, "files offer not a list");
  if (list.size() > kMaxClipOfferFiles) return Fail(error, "files offer with too many files");
  message.kind = ClipMessageKind::kFilesOffer;
  for (const nlohmann::json& entry : list) {
    ClipFileEntry file;
    std::string name;
    bool raw = false;
    if (entry.is_object()) {
      auto it = entry.find(kNameKey);
      if (it != entry.end() && it->is_string()) name = it->get<std::string>();
      // The exact bytes of a name that is not UTF-8; "name" is then only its
      // displayable form.
      auto rawName = entry.find(kRawNameKey);
      if (rawName != entry.end() && rawName->is_string()) {
        const std::string& encoded = rawName->get_ref<const std::string&>();
        std::string bytes;
        if (encoded.size() > kMaxRawNameBase64Bytes || !orvan::wire::Base64Decode(encoded, &bytes) ||
            bytes.size() > kMaxClipFileNameBytes) {
          return Fail(error, "files offer with a bad raw name");
        }
        name = std::move(bytes);
        raw = true;
      }
      auto size = entry.find(kSizeKey);
      if (size != entry.end() && size->is_number_unsigned()) file.size = size->get<uint64_t>();
    }
    if (name.size() > kMaxClipFileNameBytes || (!raw && !IsValidUtf8(name))) {
      return Fail(error, "files offer with a bad name");
    }
    file.name = CleanFileName(name);
    message.files.push_back(std::move(file));
  }
  return message;
}

std::optional<ClipMessage> ParseData(std::string_view rest, std::string* error) {
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return Fail(error, "data without bytes");
  std::string_view head = rest.substr(0, bar);
  const std::string_view body = rest.substr(bar + 1);
  const size_t first = head.find(',');
  const size_t second = first == std::string_view::npos ? first : head.find(',', first + 1);
  if (second == std::string_view::npos) return Fail(error, "data without offset and size");
  ClipMessage message;
  message.kind = ClipMessageKind::kData;
  const auto key = ParseClipItemKey(head.substr(0, first));
  const auto offset = ParseUnsigned<uint64_t>(head.substr(first + 1, second - first - 1));
  const auto total = ParseUnsigned<uint64_t>(head.substr(second + 1));
  if (!key || !offset || !total) return Fail(error, "data with a bad key, offset or size");
  if (*total > kMaxClipItemBytes) return Fail(error, "data item too large");
  if (body.size() > (kClipDataPieceBytes + 2) / 3 * 4) return Fail(error, "data piece too large");
  if (!orvan::wire::Base64Decode(body, &message.bytes)) return Fail(error, "data not base64");
  if (message.bytes.size() > kClipDataPieceBytes) return Fail(error, "data piece too large");
  if (*offset > *total || message.bytes.size() > *total - *offset) return Fail(error, "data beyond its item");
  message.key = *key;
  message.offset = *offset;
  message.total = *total;
  return message;
}

}  // namespace

std::string ClipItemKey::str() const { return std::to_string(seq) + "." + std::to_string(index); }

std::optional<ClipItemKey> ParseClipItemKey(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto seq = ParseUnsigned<uint32_t>(text.substr(0, dot));
  const auto index = ParseUnsigned<uint32_t>(text.substr(dot + 1));
  if (!seq || !index) return std::nullopt;
  return ClipItemKey{*seq, *index};
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

std::string EncodeClipHello() { return std::string(kHello); }

std::string EncodeClipText(std::string_view utf8) { return std::string(kTextPrefix) + orvan::wire::Base64Encode(utf8); }

std::string EncodeClipImageOffer(uint32_t seq) {
  return std::string(kOfferPrefix) + std::to_string(seq) + "," + std::string(kImageKind) + ",";
}

std::string DisplayableUtf8(std::string_view text, size_t maxBytes) {
  return orvan::wire::CutUtf8(orvan::wire::ReplaceInvalidUtf8(text), maxBytes);
}

std::string EncodeClipFilesOffer(uint32_t seq, const std::vector<ClipFileEntry>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const ClipFileEntry& file : files) {
    // Linux file names are bytes: one in another encoding keeps its bytes in
    // "rawName", and "name" gets a form every JSON reader takes.
    nlohmann::json entry = {{kNameKey, DisplayableUtf8(file.name, kMaxClipFileNameBytes)}, {kSizeKey, file.size}};
    if (!IsValidUtf8(file.name) && file.name.size() <= kMaxClipFileNameBytes) entry[kRawNameKey] = orvan::wire::Base64Encode(file.name);
    list.push_back(std::move(entry));
  }
  // Every text above is UTF-8 by now; replacing is only a second guard.
  return std::string(kOfferPrefix) + std::to_string(seq) + "," + std::string(kFilesKind) + "," +
         orvan::wire::Base64Encode(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeClipGet(const ClipItemKey& key) { return std::string(kGetPrefix) + key.str(); }

std::string EncodeClipGone(const ClipItemKey& key) { return std::string(kGonePrefix) + key.str(); }

std::string EncodeClipData(const ClipItemKey& key, uint64_t offset, uint64_t total, std::string_view bytes) {
  return std::string(kDataPrefix) + key.str() + "," + std::to_string(offset) + "," + std::to_string(total) + "|" +
         orvan::wire::Base64Encode(bytes);
}

std::optional<ClipMessage> ParseClipMessage(std::string_view text, std::string* error) {
  ClipMessage message;
  if (text == kHello) {
    message.kind = ClipMessageKind::kHello;
    return message;
  }
  if (StartsWith(text, kTextPrefix)) {
    const std::string_view body = AfterPrefix(text, kTextPrefix);
    if (body.size() > (kMaxClipTextBytes + 2) / 3 * 4) return Fail(error, "text too long");
    if (!orvan::wire::Base64Decode(body, &message.text)) return Fail(error, "text not base64");
    if (message.text.size() > kMaxClipTextBytes) return Fail(error, "text too long");
    if (message.text.empty()) return Fail(error, "empty text");
    if (!IsValidUtf8(message.text)) return Fail(error, "text not UTF-8");
    message.kind = ClipMessageKind::kText;
    return message;
  }
  if (StartsWith(text, kOfferPrefix)) return ParseOffer(AfterPrefix(text, kOfferPrefix), error);
  if (StartsWith(text, kGetPrefix) || StartsWith(text, kGonePrefix)) {
    const bool get = StartsWith(text, kGetPrefix);
    const auto key = ParseClipItemKey(AfterPrefix(text, get ? kGetPrefix : kGonePrefix));
    if (!key) return Fail(error, "bad item key");
    message.kind = get ? ClipMessageKind::kGet : ClipMessageKind::kGone;
    message.key = *key;
    return message;
  }
  if (StartsWith(text, kDataPrefix)) return ParseData(AfterPrefix(text, kDataPrefix), error);
  return Fail(error, "unknown clip message");
}

}  // namespace kestov
