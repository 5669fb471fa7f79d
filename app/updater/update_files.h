// File helpers of the updater's state folder: sizes, SHA-256, user-only
// appends and folder removal. Whole-file reads, atomic writes and the
// private-folder test are files/user_file.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kestov {

// Size in bytes; -1 when the file cannot be examined.
int64_t FileSize(const std::string& path);

// 64 lower-case hex digits; std::nullopt when the file cannot be read whole.
std::optional<std::string> FileSHA256(const std::string& path);

// Opens `path` for writing, user-only (0600) whether it is created or was
// there; `append` keeps its bytes, else it is emptied. nullptr on failure.
std::FILE* OpenUserOnlyForWriting(const std::string& path, bool append);

// Removes a file or a folder with everything in it; true when nothing is left.
bool RemoveAll(const std::string& path);

// "a/b" for ("a", "b").
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace kestov
