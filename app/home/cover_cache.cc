#include "home/cover_cache.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_paths.h"

namespace kestov {
namespace {

constexpr const char* kCoverFolderName = "previews";
constexpr const char* kCoverSuffix = ".jpg";
// Decoding a bounded picture needs far less; Qt's own default is 128 MiB.
constexpr int kDecodeAllocationLimitMiB = 32;

std::string CoverPrefix(const std::string& filteredId) { return "w-" + filteredId + "-"; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The version between prefix and suffix; 0 when it is not a plain decimal
// number that fits 64 bits (such a file is never loaded).
int64_t VersionPart(const std::string& middle) {
  if (middle.empty() || middle.size() > 19) return 0;
  int64_t value = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// A regular file's bytes, up to kMaxCoverBytes; none for anything else (a
// link planted in the folder is not followed).
std::optional<std::string> ReadCoverFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<size_t>(info.st_size) <= kMaxCoverBytes) {
    std::string data(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == data.size()) bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes `path` and the folders above it that are missing, user-only.
bool MakeUserFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path && !MakeUserFolder(parent)) return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CoverCache::CoverCache() : CoverCache(AppCacheDir() + "/" + kCoverFolderName) {}

CoverCache::CoverCache(std::string folder) : folder_(std::move(folder)) {}

std::string CoverCache::FilteredId(const std::string& deviceId) {
  std::string filtered;
  for (unsigned char c : deviceId) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      filtered.push_back(static_cast<char>(c));
      if (filtered.size() > kMaxCoverIdLength) return {};
    }
  }
  return filtered;
}

bool CoverCache::ensureFolder() const {
  if (!MakeUserFolder(folder_)) return false;
  // Ours alone, also when an older run made it with another mode; a folder
  // of someone else's (a shared fallback such as /tmp) is not used at all.
  struct stat info {};
  if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 0777) != 0700) ::chmod(folder_.c_str(), 0700);
  return true;
}

std::optional<std::string> CoverCache::pathForDevice(const std::string& deviceId, int64_t version) const {
  const std::string id = FilteredId(deviceId);
  if (id.empty() || version < 1 || !ensureFolder()) return std::nullopt;
  return folder_ + "/" + CoverPrefix(id) + std::to_string(version) + kCoverSuffix;
}

QImage CoverCache::DecodeCover(const std::string& bytes) {
  if (bytes.size() < kMinCoverBytes || bytes.size() > kMaxCoverBytes) return {};
  // Every JPEG starts with SOI and a marker.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return {};
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setAllocationLimit(kDecodeAllocationLimitMiB);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxCoverSide || size.height() > kMaxCoverSide) return {};
  QImage image = reader.read();
  if (image.isNull() || image.width() > kMaxCoverSide || image.height() > kMaxCoverSide) return {};
  return image;
}

bool CoverCache::saveJPEG(const std::string& jpeg, const std::string& deviceId, int64_t version) const {
  const auto path = pathForDevice(deviceId, version);
  if (!path) return false;
  if (DecodeCover(jpeg).isNull()) return false;
  const std::string id = FilteredId(deviceId);
  const std::string finalName = CoverPrefix(id) + std::to_string(version) + kCoverSuffix;

  // The new file first, under a hidden temporary name, then renamed over:
  // a failed write leaves the older cover in place.
  std::string temp = folder_ + "/." + finalName + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = WriteAll(fd, jpeg) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temp.c_str(), path->c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }

  // Then the device's other versions (and temporary files a crash left).
  const std::string prefix = CoverPrefix(id);
  for (const std::string& name : ListNames(folder_)) {
    if (name == finalName) continue;
    if (StartsWith(name, prefix) || (StartsWith(name, "." + prefix) && name.find(".jpg.") != std::string::npos)) {
      ::unlink((folder_ + "/" + name).c_str());
    }
  }
  evictBeyondLimit(finalName);
  return true;
}

void CoverCache::evictBeyondLimit(const std::string& keep) const {
  std::vector<std::pair<struct timespec, std::string>> covers;
  for (const std::string& name : ListNames(folder_)) {
    if (name == keep || !StartsWith(name, "w-") || !EndsWith(name, kCoverSuffix)) continue;
    struct stat info {};
    if (::lstat((folder_ + "/" + name).c_str(), &info) != 0) continue;
    covers.emplace_back(info.st_mtim, name);
  }
  if (covers.size() + 1 <= kMaxCoverFiles) return;  // + the one just written
  std::sort(covers.begin(), covers.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  for (size_t i = 0; i + kMaxCoverFiles < covers.size() + 1; ++i) ::unlink((folder_ + "/" + covers[i].second).c_str());
}

QImage CoverCache::imageForDevice(const std::string& deviceId, int64_t version) const {
  const auto path = pathForDevice(deviceId, version);
  if (!path) return {};
  const auto bytes = ReadCoverFile(*path);
  return bytes ? DecodeCover(*bytes) : QImage();
}

QImage CoverCache::latestImageForDevice(const std::string& deviceId) const {
  const std::string id = FilteredId(deviceId);
  if (id.empty() || !ensureFolder()) return {};
  const std::string prefix = CoverPrefix(id);
  int64_t latest = 0;
  for (const std::string& name : ListNames(folder_)) {
    if (name.size() <= prefix.size() + 4 || !StartsWith(name, prefix) || !EndsWith(name, kCoverSuffix)) continue;
    latest = std::max(latest, VersionPart(name.substr(prefix.size(), name.size() - prefix.size() - 4)));
  }
  return latest > 0 ? imageForDevice(deviceId, latest) : QImage();
}

}  // namespace kestov
