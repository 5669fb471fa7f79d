#include "shell/log_file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/app_paths.h"
#include "files/user_file.h"

namespace kestov {
namespace {

constexpr int kMaxNameNumber = 99;
// An absolute folder that takes the place of the default one (tests, a
// second copy run beside another); other values are ignored.
constexpr const char* kLogDirEnv = "KESTOVVEXI_LOG_DIR";

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsInstalledLocation(const std::string& dir) {
  const char* home = std::getenv("HOME");
  return StartsWith(dir, "/usr/") || StartsWith(dir, "/opt/") ||
         (home && *home && StartsWith(dir, std::string(home) + "/.local/"));
}

}  // namespace

std::string VexiLogDirectory() {
  std::string folder;
  if (const char* chosen = std::getenv(kLogDirEnv); chosen != nullptr && chosen[0] == '/') {
    folder = chosen;
  } else {
    const std::string dir = ExecutableDir();
    folder = dir.empty() || IsInstalledLocation(dir) ? AppStateDir() + "/logs" : dir + "/logs";
  }
  MakeUserOnlyDirs(folder);
  KeepFolderUserOnly(folder);
  return folder;
}

int OpenLogFile(const std::string& folder, const std::string& prefix, std::string* path) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  for (int number = 0; number <= kMaxNameNumber; ++number) {
    std::string name = folder + "/" + prefix + stamp +
                       (number == 0 ? std::string() : "_" + std::to_string(number)) + ".log";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (path) *path = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void PruneLogs(const std::string& folder, const std::string& prefix) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (StartsWith(name, prefix) && name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kLogFilesKept < names.size(); ++i)
    ::unlink((folder + "/" + names[i]).c_str());
}

LogFileSet::LogFileSet(std::string folder, std::string prefix, uint64_t limitBytes)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), limit_(limitBytes) {}

LogFileSet::~LogFileSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFileSet::open() {
  MakeUserOnlyDirs(folder_);
  KeepFolderUserOnly(folder_);
  fd_ = OpenLogFile(folder_, prefix_, &path_);
  if (fd_ < 0) return false;
  PruneLogs(folder_, prefix_);
  return true;
}

void LogFileSet::write(std::string_view bytes) {
  if (fd_ < 0) return;
  WriteAllToFd(fd_, bytes);  // errors ignored: logging goes on
  written_ += bytes.size();
  if (written_ < limit_) return;
  std::string next_path;
  int next = OpenLogFile(folder_, prefix_, &next_path);
  if (next < 0) return;
  ::close(fd_);
  fd_ = next;
  path_ = next_path;
  written_ = 0;
  PruneLogs(folder_, prefix_);
}

}  // namespace kestov
