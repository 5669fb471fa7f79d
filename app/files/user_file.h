// Whole-file reads and atomic, user-only writes for the application's small
// files (preferences, secrets, unit files, the updater's state, X authority
// files). No Qt: the updater links it too. Free-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestov {

// Writes all of `bytes` to `fd`, retrying after signals. False on an error.
bool WriteAllToFd(int fd, std::string_view bytes);

// Whole content; nullopt when it cannot be read (missing, a folder, an I/O
// error).
std::optional<std::string> ReadUserFile(const std::string& path);
// A JSON object from the file; an empty object when missing, unreadable, not
// an object or nested deeper than 64 levels.
nlohmann::json ReadJsonObjectFile(const std::string& path);
// Through a temporary file in the same folder, fsynced, renamed over `path`
// (a link there is replaced, never followed); mode 0600; the folder is
// created (0700) when missing. False on any failure, with nothing
// half-written left.
bool WriteUserFileAtomically(const std::string& path, const std::string& content);

// Creates `path` and its missing parents with mode 0700. True when it exists
// as a folder afterwards. A link on the way that belongs to another user (not
// root) is not gone through: whoever planted it could point it anywhere.
bool MakeUserOnlyDirs(const std::string& path);

// Takes the group's and others' rights off `path` when it is a folder of
// this user (not a link): one an earlier version or a person made wider.
void KeepFolderUserOnly(const std::string& path);

// Whether `path` is a folder only this user controls: itself a folder (not a
// link) of this user that nobody else may write to; on the way to it every
// link belongs to this user or root, and every folder belongs to this user or
// root and is sticky when others may write to it (the shared temporary
// folder). Another user then can neither swap the folder nor plant an entry
// on the way to it.
bool IsPrivateFolder(const std::string& path);

// Holds an flock on "<path>.lock" for its lifetime, so that a read-modify-
// write of `path` by the other process is not lost between read and rename.
class UserFileLock {
 public:
  explicit UserFileLock(const std::string& path);
  ~UserFileLock();
  UserFileLock(const UserFileLock&) = delete;
  UserFileLock& operator=(const UserFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestov
