// File helpers of the updater's state folder: sizes, SHA-256, whole-file
// reads, atomic user-only writes and folder removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestov {

// Size in bytes; -1 when the file cannot be examined.
int64_t FileSize(const std::string& path);

// 64 lower-case hex digits; std::nullopt when the file cannot be read whole.
std::optional<std::string> FileSHA256(const std::string& path);

// Whole content; std::nullopt when unreadable.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes through a temporary file in the same folder and renames it over
// `path`, user-only (0600). False on any failure (nothing half-written remains).
bool WriteFileAtomically(const std::string& path, const std::string& content);

// Creates the folder and its parents, user-only for the ones it creates.
bool MakeFolders(const std::string& path);

// Removes a file or a folder with everything in it; true when nothing is left.
bool RemoveAll(const std::string& path);

// "a/b" for ("a", "b").
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace kestov
