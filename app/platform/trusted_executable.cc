#include "platform/trusted_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kestov {
namespace {

// Where a Debian system installs programs and their helpers. A file is
// trusted only below one of these, so a root-owned file elsewhere (a copy
// the user made as root in their home) does not count.
constexpr std::array<std::string_view, 14> kSystemProgramFolders = {
    "/usr/bin/",       "/usr/sbin/",       "/bin/",          "/sbin/",           "/usr/libexec/",
    "/usr/lib/",       "/usr/lib64/",      "/usr/lib32/",    "/usr/games/",      "/usr/local/bin/",
    "/usr/local/sbin/", "/usr/local/libexec/", "/usr/local/lib/", "/lib/",
};

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// An absolute path without "." or ".." parts or doubled slashes: the folders
// walked below are the ones the path names.
bool PlainAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find("/../") == std::string::npos &&
         path.find("/./") == std::string::npos && path.find("//") == std::string::npos;
}

bool UnderSystemFolder(const std::string& path) {
  if (!PlainAbsolute(path)) return false;
  for (std::string_view folder : kSystemProgramFolders)
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) return true;
  return false;
}

bool RootOwnedAndClosed(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & kWritableByOthers) == 0; }

// The file and every folder above it: root's, and no one else may write.
// Links are not followed for the folders, so a link planted in a path is
// refused rather than resolved.
bool ClosedChain(const std::string& path, struct stat* file) {
  if (!PlainAbsolute(path)) return false;
  if (::lstat(path.c_str(), file) != 0 || !S_ISREG(file->st_mode) || !RootOwnedAndClosed(*file)) return false;
  std::string folder = path.substr(0, path.rfind('/'));
  for (;;) {
    struct stat st {};
    const std::string name = folder.empty() ? "/" : folder;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootOwnedAndClosed(st)) return false;
    if (folder.empty()) return true;
    folder.resize(folder.rfind('/'));
  }
}

// A closed file under the system's program folders.
bool PathClosed(const std::string& path, struct stat* file) {
  return UnderSystemFolder(path) && ClosedChain(path, file);
}

}  // namespace

bool IsClosedRootFile(const std::string& path, struct stat* file) { return ClosedChain(path, file); }

bool IsSystemProgramFile(const std::string& path) {
  struct stat st {};
  return PathClosed(path, &st);
}

std::optional<std::string> SystemProgramOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target - 1) return std::nullopt;
  const std::string path(target, static_cast<size_t>(n));
  // A removed or replaced executable reads " (deleted)" and fails the checks
  // below as its name does not exist (or is another file).
  struct stat file {};
  if (!PathClosed(path, &file)) return std::nullopt;
  // The file at that path now is the one the process runs.
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0 || running.st_dev != file.st_dev || running.st_ino != file.st_ino)
    return std::nullopt;
  return path;
}

namespace {

// Field `number` (3 or more) of /proc/<pid>/stat as a whole unsigned number.
std::optional<uint64_t> ProcStatNumber(pid_t pid, int number) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= number; ++i)
    if (!(fields >> field)) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> ProcessStartTime(pid_t pid) { return ProcStatNumber(pid, 22); }

std::optional<pid_t> ParentProcessOf(pid_t pid) {
  const std::optional<uint64_t> parent = ProcStatNumber(pid, 4);
  if (!parent) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

}  // namespace kestov
