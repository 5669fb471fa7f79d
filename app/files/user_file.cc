#include "files/user_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wire/json_limits.h"

namespace kestov {
namespace {

constexpr size_t kReadChunkBytes = 65536;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool OwnedByUsOrRoot(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

// A link another user (not root) made: where it leads is theirs to choose.
bool IsForeignLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && !OwnedByUsOrRoot(info);
}

// The prefixes of an absolute path ("/a", "/a/b", ...), the path last.
std::vector<std::string> Prefixes(const std::string& path) {
  std::vector<std::string> prefixes;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/') prefixes.push_back(part);
    if (slash == std::string::npos) break;
  }
  return prefixes;
}

}  // namespace

bool WriteAllToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadUserFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

nlohmann::json ReadJsonObjectFile(const std::string& path) {
  std::optional<std::string> text = ReadUserFile(path);
  if (!text) return nlohmann::json::object();
  // Nesting beyond the bound is refused before anything is built.
  nlohmann::json parsed = orvan::wire::ParseJsonBounded(*text);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

bool WriteUserFileAtomically(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeUserOnlyDirs(path.substr(0, slash)))
    return false;
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = WriteAllToFd(fd, content);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool MakeUserOnlyDirs(const std::string& path) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (IsForeignLink(part)) return false;
    if (slash == std::string::npos) break;
  }
  return IsFolder(path);
}

void KeepFolderUserOnly(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::chmod(path.c_str(), info.st_mode & 07700);
  }
}

bool IsPrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  std::string absolute = path;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + path;
  }
  struct stat info {};
  if (::lstat(absolute.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  // Links on the way are fixed only by their owners.
  for (const std::string& prefix : Prefixes(absolute)) {
    if (IsForeignLink(prefix)) return false;
  }
  // The folders the path resolves through.
  char resolved[PATH_MAX];
  if (::realpath(absolute.c_str(), resolved) == nullptr) return false;
  std::vector<std::string> folders = Prefixes(resolved);
  folders.insert(folders.begin(), "/");
  for (const std::string& folder : folders) {
    struct stat on {};
    if (::lstat(folder.c_str(), &on) != 0 || !S_ISDIR(on.st_mode) || !OwnedByUsOrRoot(on)) return false;
    if ((on.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (on.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

UserFileLock::UserFileLock(const std::string& path) {
  fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

UserFileLock::~UserFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kestov
