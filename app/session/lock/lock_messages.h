// The texts of the "lock:" and "host:" families: the controller asks the
// host to lock or unlock its screen and learns whether the host offers it and
// whether its screen is locked; the host tells its computer name once full
// access is granted. Pure functions, free-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestov {

inline constexpr std::string_view kLockGet = "lock:get";
inline constexpr std::string_view kLockScreen = "lock:screen";
inline constexpr std::string_view kLockUnlock = "lock:unlock";
inline constexpr std::string_view kLockCapPrefix = "lock:cap=";
inline constexpr std::string_view kLockStatePrefix = "lock:state=";
inline constexpr std::string_view kLockOkScreen = "lock:ok=screen";
inline constexpr std::string_view kLockOkUnlock = "lock:ok=unlock";
inline constexpr std::string_view kLockErrPrefix = "lock:err=";
// Reasons of "lock:err=".
inline constexpr std::string_view kLockReasonDisabled = "disabled";
inline constexpr std::string_view kLockReasonNotLocked = "not-locked";
inline constexpr std::string_view kLockReasonFailed = "failed";
// Longest computer name taken from a peer (bytes, decoded).
inline constexpr size_t kMaxHostNameBytes = 256;

std::string LockCapMessage(bool enabled);
std::string LockStateMessage(bool locked);
std::string LockErrMessage(std::string_view reason);

// "host:name=" + base64 of the UTF-8 name; empty for an empty name.
std::string HostNameMessage(const std::string& name);
// The name from the text after "host:name=": base64 of valid UTF-8 without
// control characters, trimmed of white space; nothing otherwise (or empty).
std::optional<std::string> DecodeHostName(std::string_view base64);

}  // namespace kestov
