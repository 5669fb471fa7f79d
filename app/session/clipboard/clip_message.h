// The "clip:" family of the control protocol: what the two sides of a paired
// session say about their clipboards. Encoding and strict parsing only; what
// a side does with a message is ClipboardSync's. Pure functions,
// free-threaded.
//
//   clip:hello=1                      the sender understands lazy offers
//   clip:text=<base64 UTF-8>          text copied on the host
//   clip:offer=<seq>,image,           an image was copied (bytes on request)
//   clip:offer=<seq>,files,<base64 JSON [{"name","size"[,"rawName"]}]>
//   clip:get=<seq>.<index>            the user pasted that item: send it
//   clip:gone=<seq>.<index>           that item can no longer be served
//   clip:data=<seq>.<index>,<offset>,<total>|<base64 bytes>
//                                     one piece of a requested item
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

// Bounds on what a peer may hand us (and what we send).
// Text travels in one message: it has to fit the engine's message path.
inline constexpr size_t kMaxClipTextBytes = 32 * 1024;
// An image or a file fetched on paste.
inline constexpr uint64_t kMaxClipItemBytes = 32ull * 1024 * 1024;
// Raw bytes per "clip:data=" piece.
inline constexpr size_t kClipDataPieceBytes = 32 * 1024;
inline constexpr size_t kMaxClipOfferFiles = 64;
inline constexpr size_t kMaxClipFileNameBytes = 255;

// "<seq>.<index>": one item of one offer.
struct ClipItemKey {
  uint32_t seq = 0;
  uint32_t index = 0;
  std::string str() const;
  bool operator==(const ClipItemKey&) const = default;
  auto operator<=>(const ClipItemKey&) const = default;
};
std::optional<ClipItemKey> ParseClipItemKey(std::string_view text);

struct ClipFileEntry {
  // A plain file name: no folder, never "." or "..". Its bytes as the file
  // system gave them, which need not be UTF-8: on the wire "name" holds a
  // displayable UTF-8 form and "rawName" the exact bytes (base64) when the
  // two differ.
  std::string name;
  uint64_t size = 0;
  bool operator==(const ClipFileEntry&) const = default;
};

enum class ClipMessageKind { kHello, kText, kImageOffer, kFilesOffer, kGet, kGone, kData };

struct ClipMessage {
  ClipMessageKind kind = ClipMessageKind::kHello;
  std::string text;                 // kText: valid UTF-8, never empty
  uint32_t seq = 0;                 // offers
  std::vector<ClipFileEntry> files;  // kFilesOffer: at least one
  ClipItemKey key;                  // kGet, kGone, kData
  uint64_t offset = 0;              // kData
  uint64_t total = 0;               // kData: the item's whole size
  std::string bytes;                // kData: this piece
};

std::string EncodeClipHello();
std::string EncodeClipText(std::string_view utf8);
std::string EncodeClipImageOffer(uint32_t seq);
// Never throws, whatever bytes the names hold (see ClipFileEntry).
std::string EncodeClipFilesOffer(uint32_t seq, const std::vector<ClipFileEntry>& files);
std::string EncodeClipGet(const ClipItemKey& key);
std::string EncodeClipGone(const ClipItemKey& key);
std::string EncodeClipData(const ClipItemKey& key, uint64_t offset, uint64_t total, std::string_view bytes);

// A "clip:" message as the peer sent it; nothing (with a reason in *error
// when given) for anything malformed or beyond the bounds above. File names
// are cut to their last path component; one that is then empty, "." or ".."
// becomes "file.bin", and control characters become "_". A "rawName" is
// taken over "name" when it decodes to at most kMaxClipFileNameBytes bytes.
std::optional<ClipMessage> ParseClipMessage(std::string_view text, std::string* error = nullptr);

// Whether `text` is UTF-8 without a malformed or overlong sequence.
bool IsValidUtf8(std::string_view text);

// `text` with every byte that belongs to no well-formed UTF-8 sequence
// replaced by U+FFFD, cut between characters to at most `maxBytes` bytes.
std::string DisplayableUtf8(std::string_view text, size_t maxBytes);

}  // namespace kestov
