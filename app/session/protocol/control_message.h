// The session's text control messages: "family:payload" texts that the engine
// carries between the two users of a channel. Framing helpers and the log
// form of a message. Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestov {

// Families of the control protocol (the word and its colon).
inline constexpr std::string_view kPairFamily = "pair:";
inline constexpr std::string_view kFileFamily = "file:";
inline constexpr std::string_view kClipFamily = "clip:";
inline constexpr std::string_view kCursorFamily = "cursor:";
inline constexpr std::string_view kCursorPosFamily = "cpos:";
inline constexpr std::string_view kScreenFamily = "scr:";
inline constexpr std::string_view kEncoderFamily = "cfg:";
inline constexpr std::string_view kPrivacyFamily = "prv:";
inline constexpr std::string_view kSystemPrefix = "sys:os=";
inline constexpr std::string_view kKeyboardFamily = "kbd:";
inline constexpr std::string_view kCapsLockPrefix = "kbd:caps=";
inline constexpr std::string_view kInputSourceFamily = "ime:";
inline constexpr std::string_view kDialogFamily = "dlg:";
inline constexpr std::string_view kDockFamily = "dock:";
inline constexpr std::string_view kLockFamily = "lock:";
inline constexpr std::string_view kHostNamePrefix = "host:name=";

bool StartsWith(std::string_view text, std::string_view prefix);

// The text after `prefix`; "" when the text does not start with it.
std::string_view AfterPrefix(std::string_view text, std::string_view prefix);

// Cursor shape and position messages: sent many times a second, never logged.
bool IsCursorTraffic(std::string_view text);

// The most of a text that goes into one log line; what is beyond is counted.
inline constexpr size_t kLoggedTextBytes = 256;

// The message as it may be written to a log: PIN entries, password, account and
// session proofs, session keys, clipboard text, file names and bytes, and typed text are replaced by their
// length, so that no secret and no clipboard content reaches a log file. Anything
// else is cut to kLoggedTextBytes (then "…(N bytes)" gives the whole size) and its control
// characters and malformed UTF-8 are escaped (\xNN): a peer's text can
// neither start a log line of its own nor send a terminal an escape sequence.
std::string LoggableControlMessage(std::string_view text);

// A user id as it may be written to a log: escaped and cut the same way.
std::string LoggableUserId(std::string_view user);

}  // namespace kestov
