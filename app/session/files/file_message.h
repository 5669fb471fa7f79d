// The file family of the control protocol: the texts a sender and a receiver
// exchange around the bytes, which travel on the data channel. Pure
// functions, free-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestov {

inline constexpr std::string_view kFileBeginPrefix = "file:begin=";
inline constexpr std::string_view kFileResumePrefix = "file:resume=";
inline constexpr std::string_view kFileAckPrefix = "file:ack=";
inline constexpr std::string_view kFileRejectPrefix = "file:reject=";
inline constexpr std::string_view kFileEnd = "file:end";
inline constexpr std::string_view kFileAbort = "file:abort";

// Reasons of "file:reject=".
inline constexpr std::string_view kRejectNoSpace = "no-space";
inline constexpr std::string_view kRejectOpenFailed = "open-failed";
inline constexpr std::string_view kRejectUnauthorized = "unauthorized";
inline constexpr std::string_view kRejectMalformed = "malformed";
// The user switched receiving off ("允许接收文件").
inline constexpr std::string_view kRejectDisabled = "disabled";

// The name a file gets when the offered one leaves nothing usable.
inline constexpr std::string_view kFallbackFileName = "file.bin";
// Longest name kept, in bytes: a file system allows 255 for one component,
// and a name taken already gets " (N)" added.
inline constexpr size_t kMaxFileNameBytes = 240;

// What a "file:begin=" offer says (the text after the prefix).
struct FileOffer {
  uint64_t size = 0;
  bool resumable = false;
  bool clipImage = false;
  std::string clipKey;
  // Already reduced to a safe last component (SanitizeFileName).
  std::string name;
};

// The offer, or nullopt when its size is not a plain decimal 64-bit number:
// a malformed size is refused, never read as another one.
std::optional<FileOffer> ParseFileOffer(std::string_view params);

// A name from a peer reduced to something that can only name an entry of the
// receive folder: its last component ('/' and '\\' both separate), control
// characters removed, at most kMaxFileNameBytes bytes (cut at a UTF-8 character
// boundary); "", "." and ".." become kFallbackFileName.
std::string SanitizeFileName(std::string_view name);

// "file:begin=<size>,resume<suffix>|<name>"; `name` is the last component of
// the local path.
std::string FormatFileBegin(uint64_t size, std::string_view suffix, std::string_view name);

// A whole unsigned decimal number (no sign, no spaces, no excess digits).
std::optional<uint64_t> ParseDecimal(std::string_view text);

// "file:ack=<got>|<word>": ok only when the word is "ok".
struct FileAck {
  uint64_t received = 0;
  bool ok = false;
};
std::optional<FileAck> ParseFileAck(std::string_view value);

}  // namespace kestov
