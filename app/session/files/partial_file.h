// The receive folder as the receiver touches it: every entry is opened
// relative to the folder's descriptor, never through a link, so a name can
// only ever mean an entry of this folder.
//
// A partial file ".KestovVexi-<hmac>.part" carries the size its sender
// announced in the user extended attribute "user.com.orvanet.vexicapture.size"
// (8 bytes, machine byte order); where the file system refuses user
// attributes, in a file beside it named like it plus ".size".
//
// Threads: one thread at a time (the main thread); an instance of its own
// may scan the same folder on another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestov {

inline constexpr char kPartialSizeAttribute[] = "user.com.orvanet.vexicapture.size";

// Free bytes of the file system holding a folder (by descriptor); nullopt
// when unknown. Injectable so tests need no small file system.
using FreeSpaceSource = std::function<std::optional<uint64_t>(int folderFd)>;
FreeSpaceSource FileSystemFreeSpace();

// ".KestovVexi-<HMAC-SHA256(channel, name) hex>.part": the same name in the
// same channel always maps to the same partial file.
std::string PartialFileName(const std::string& channelId, const std::string& name);

class ReceiveFolder {
 public:
  // Opens `path` (which must be a folder); valid() tells.
  explicit ReceiveFolder(const std::string& path);
  ~ReceiveFolder();
  ReceiveFolder(const ReceiveFolder&) = delete;
  ReceiveFolder& operator=(const ReceiveFolder&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Size of the regular file `name`; nullopt when missing or not a regular file.
  std::optional<uint64_t> fileSize(const std::string& name) const;
  // The announced size recorded for partial `name`; nullopt when absent or malformed.
  std::optional<uint64_t> readSizeTag(const std::string& name) const;
  bool writeSizeTag(const std::string& name, int fd, uint64_t size);
  void removeSizeTag(const std::string& name, int fd);
  // Opens (creating when missing, user-only) the partial file for writing; -1 on
  // failure or when what is there is not a regular file of this user.
  int openPartial(const std::string& name);
  // Removes a partial file and its size tag.
  void removePartial(const std::string& name);
  // Partial files of ours (name, tag) untouched for longer than
  // `maxAgeSeconds`: a scan of the whole folder, for a background thread
  // (on an instance of its own).
  std::vector<std::string> findStale(double maxAgeSeconds) const;
  // Removes partial `name` when it is still one of ours untouched for longer
  // than `maxAgeSeconds`; whether it did.
  bool removeIfStale(const std::string& name, double maxAgeSeconds);
  // Moves `partial` to `finalName`, or to "<stem> (N).<ext>" (N up to 9999)
  // when that exists, never replacing an entry. The name used, or nullopt.
  std::optional<std::string> placeFinal(const std::string& partial, const std::string& finalName);

 private:
  std::string sidecarName(const std::string& name) const { return name + ".size"; }
  bool isStale(const std::string& name, double maxAgeSeconds) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace kestov
