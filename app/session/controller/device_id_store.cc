#include "session/controller/device_id_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "files/user_file.h"
#include "session/controller/session_identity.h"
#include "session/pairing/access_password.h"
#include "session/pairing/secure_random.h"

namespace kestov {
namespace {

constexpr size_t kDeviceIdBytes = 16;
constexpr size_t kDeviceIdLength = 32;
// User-only: the id is also the channel the host joins, which no other
// account of the machine needs to read.
constexpr mode_t kSharedFolderMode = 0700;
constexpr mode_t kSharedFileMode = 0600;
constexpr mode_t kOthersBits = 077;
constexpr size_t kLongestIdFile = 256;

bool IsDeviceId(const std::string& text) { return IsHexOfLength(text, kDeviceIdLength); }

// The file's id when it holds one; never follows a symbolic link.
std::string ReadIdFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[kLongestIdFile];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return {};
  const std::string id = Trimmed(std::string_view(buffer, static_cast<size_t>(got)), " \t\r\n");
  return IsDeviceId(id) ? id : std::string();
}

// A folder we may write the shared id into: a real folder that not everyone
// can write to (unless sticky, where others cannot replace our file).
bool TrustedFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// An earlier version made the folder and the file readable by everyone: ours
// become user-only.
void KeepUserOnly(const std::string& file) {
  KeepFolderUserOnly(std::filesystem::path(file).parent_path().string());
  struct stat info {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & kOthersBits) != 0) {
    ::fchmod(fd, kSharedFileMode);
  }
  ::close(fd);
}

}  // namespace

DeviceIdPaths DefaultDeviceIdPaths() {
  return {"/var/lib/KestovVexi/device_id", "/var/lib/Fennick/device_id"};
}

DeviceIdStore::DeviceIdStore(DeviceIdPaths paths, IPreferencesStore& preferences,
                             std::function<void(const std::string&)> log)
    : paths_(std::move(paths)), preferences_(preferences), log_(std::move(log)) {}

const std::string& DeviceIdStore::deviceId() {
  if (cached_.empty()) cached_ = compute();
  return cached_;
}

std::string DeviceIdStore::compute() {
  const std::string stored = preferences_.stringValue(kDeviceIdPreferenceKey);
  const std::string fromPreferences = IsDeviceId(stored) ? stored : std::string();
  std::string id = ReadIdFile(paths_.sharedFile);
  const bool sharedCounts = !id.empty();
  if (sharedCounts) KeepUserOnly(paths_.sharedFile);
  if (!sharedCounts) {
    id = ReadIdFile(paths_.legacyFile);
    if (id.empty()) id = fromPreferences;
    if (id.empty()) {
      id = RandomHex(kDeviceIdBytes);
      if (log_) log_("[pair] 生成本机设备 ID: " + id);
    }
    if (!writeShared(id) && log_) {
      log_("[pair] 本机共享位置写不进去,设备 ID 只存在本 App 偏好设置里(换用户会变)");
    }
  }
  if (fromPreferences != id) preferences_.setValue(kDeviceIdPreferenceKey, id);
  return id;
}

bool DeviceIdStore::writeShared(const std::string& id) {
  const std::filesystem::path file(paths_.sharedFile);
  const std::string folder = file.parent_path().string();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (::mkdir(folder.c_str(), kSharedFolderMode) != 0) return false;
    ::chmod(folder.c_str(), kSharedFolderMode);  // whatever the umask left
  }
  if (!TrustedFolder(folder)) return false;
  // A fresh file beside the target, then an atomic rename: a link planted at
  // the target is replaced, never followed.
  const std::string temporary = paths_.sharedFile + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
  if (fd < 0) return false;
  const std::string text = id + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(fd, kSharedFileMode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), paths_.sharedFile.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return ReadIdFile(paths_.sharedFile) == id;
}

}  // namespace kestov
