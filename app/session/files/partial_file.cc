#include "session/files/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "wire/hmac_hex.h"

namespace kestov {
namespace {

constexpr char kPartialPrefix[] = ".KestovVexi-";
constexpr char kPartialSuffix[] = ".part";
constexpr int kMaxCollisionNumber = 9999;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "report.pdf", 2 -> "report (2).pdf"; "README", 1 -> "README (1)".
std::string NumberedName(const std::string& name, int number) {
  const size_t dot = name.find_last_of('.');
  const std::string suffix = " (" + std::to_string(number) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Renames without replacing: renameat2's no-replace, or a hard link and an
// unlink where the file system lacks it. -1 with errno EEXIST when taken.
int RenameNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return -1;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

FreeSpaceSource FileSystemFreeSpace() {
  return [](int folderFd) -> std::optional<uint64_t> {
    struct statvfs info {};
    if (::fstatvfs(folderFd, &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  };
}

std::string PartialFileName(const std::string& channelId, const std::string& name) {
  return kPartialPrefix + orvan::wire::HmacSha256Hex(channelId, name) + kPartialSuffix;
}

ReceiveFolder::ReceiveFolder(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ReceiveFolder::~ReceiveFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> ReceiveFolder::fileSize(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::optional<uint64_t> ReceiveFolder::readSizeTag(const std::string& name) const {
  uint64_t value = 0;
  const int file = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return std::nullopt;
  const ssize_t n = ::fgetxattr(file, kPartialSizeAttribute, &value, sizeof value);
  ::close(file);
  if (n == static_cast<ssize_t>(sizeof value)) return value;
  if (n >= 0) return std::nullopt;  // present but malformed
  const int sidecar = ::openat(fd_, sidecarName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (sidecar < 0) return std::nullopt;
  uint8_t buffer[sizeof value + 1];
  const ssize_t got = ::read(sidecar, buffer, sizeof buffer);
  ::close(sidecar);
  if (got != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

bool ReceiveFolder::writeSizeTag(const std::string& name, int fd, uint64_t size) {
  if (::fsetxattr(fd, kPartialSizeAttribute, &size, sizeof size, 0) == 0) {
    ::unlinkat(fd_, sidecarName(name).c_str(), 0);
    return true;
  }
  const std::string sidecar = sidecarName(name);
  const int file = ::openat(fd_, sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const bool ok = WriteAll(file, &size, sizeof size);
  ::close(file);
  return ok;
}

void ReceiveFolder::removeSizeTag(const std::string& name, int fd) {
  if (fd >= 0) ::fremovexattr(fd, kPartialSizeAttribute);
  ::unlinkat(fd_, sidecarName(name).c_str(), 0);
}

int ReceiveFolder::openPartial(const std::string& name) {
  const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (file < 0) return -1;
  struct stat info {};
  // A fifo or device under our name is not a partial file of ours, nor is a
  // file of another user (laid there in a folder others may write to).
  if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(file);
    return -1;
  }
  ::fcntl(file, F_SETFL, 0);
  return file;
}

void ReceiveFolder::removePartial(const std::string& name) {
  ::unlinkat(fd_, name.c_str(), 0);
  ::unlinkat(fd_, sidecarName(name).c_str(), 0);
}

bool ReceiveFolder::isStale(const std::string& name, double maxAgeSeconds) const {
  if (name.rfind(kPartialPrefix, 0) != 0 || !EndsWith(name, kPartialSuffix)) return false;
  struct stat info {};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
  const double now = static_cast<double>(::time(nullptr));
  return now - static_cast<double>(info.st_mtime) > maxAgeSeconds && readSizeTag(name).has_value();
}

std::vector<std::string> ReceiveFolder::findStale(double maxAgeSeconds) const {
  std::vector<std::string> stale;
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return stale;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return stale;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (isStale(name, maxAgeSeconds)) stale.push_back(name);
  }
  ::closedir(dir);
  return stale;
}

bool ReceiveFolder::removeIfStale(const std::string& name, double maxAgeSeconds) {
  if (!isStale(name, maxAgeSeconds)) return false;
  removePartial(name);
  return true;
}

std::optional<std::string> ReceiveFolder::placeFinal(const std::string& partial, const std::string& finalName) {
  for (int number = 0; number <= kMaxCollisionNumber; ++number) {
    const std::string target = number == 0 ? finalName : NumberedName(finalName, number);
    if (RenameNoReplace(fd_, partial, target) == 0) return target;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestov
