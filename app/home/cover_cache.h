// Device covers kept on disk: one JPEG per device, named by its cover version
// (`previewAt` of the device record), so that the home view shows covers
// without asking the account server. A newer download replaces the file.
//
// Files live in a user-only folder ("previews" under the application's cache
// folder) as "w-<id>-<version>.jpg", where <id> is the device id reduced to
// its ASCII letters and digits. Bytes from the server are checked before they
// are kept or shown: a JPEG that does not decode, is larger than
// kMaxCoverBytes or wider or taller than kMaxCoverSide is refused.
//
// Threads: free-threaded (every call works on the file system alone); the
// QImage results may be used on any thread.
#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestov {

// A host's cover is 256 x 144 and at most 5800 bytes; the bounds leave room
// for other hosts while keeping a hostile answer from filling memory or disk.
inline constexpr size_t kMinCoverBytes = 4;
inline constexpr size_t kMaxCoverBytes = 512 * 1024;
inline constexpr int kMaxCoverSide = 2048;
// Covers kept in all: beyond it the least recently written files go (the
// account holds at most 100 devices, the recent list 10).
inline constexpr size_t kMaxCoverFiles = 256;
inline constexpr size_t kMaxCoverIdLength = 64;

class CoverCache {
 public:
  // The application's folder: $XDG_CACHE_HOME/KestovVexi/previews.
  CoverCache();
  // Another folder (tests, tools).
  explicit CoverCache(std::string folder);

  const std::string& folder() const { return folder_; }

  // The id with everything but ASCII letters and digits removed; empty when
  // that leaves nothing or more than kMaxCoverIdLength characters.
  static std::string FilteredId(const std::string& deviceId);

  // The file of that cover version; none for an invalid id, a version below
  // 1, or a folder that is not the user's own. Makes the folder (0700) when
  // missing.
  std::optional<std::string> pathForDevice(const std::string& deviceId, int64_t version) const;

  // Keeps `jpeg` as the device's cover of `version`, written atomically, and
  // then removes the device's other versions. False (and the cache as it
  // was) for an invalid id or version, or bytes that are not a JPEG within
  // the bounds.
  bool saveJPEG(const std::string& jpeg, const std::string& deviceId, int64_t version) const;

  // The cover of that version; a null image when it is not cached or its
  // file does not decode within the bounds.
  QImage imageForDevice(const std::string& deviceId, int64_t version) const;

  // The cover of the highest cached version above 0; a null image when none.
  QImage latestImageForDevice(const std::string& deviceId) const;

  // Decodes `bytes` as a JPEG within the bounds; a null image otherwise.
  static QImage DecodeCover(const std::string& bytes);

 private:
  bool ensureFolder() const;
  void evictBeyondLimit(const std::string& keep) const;

  std::string folder_;
};

}  // namespace kestov
