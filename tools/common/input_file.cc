#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tool_log.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxKeyBytes = 64 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

const char* KindName(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAll(int fd, const std::string& name, size_t maxBytes, std::string* content, std::string* error) {
  std::string bytes;
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + name + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
      *error = name + " is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  *content = std::move(bytes);
  return true;
}

}  // namespace

bool ReadInputFile(const std::string& path, const InputFileRules& rules, std::string* content,
                   std::string* error) {
  // Without pipes, opening must not wait for a FIFO's writer before the FIFO
  // is refused; with them, it waits as a FIFO's reader should.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (rules.acceptPipes ? 0 : O_NONBLOCK);
  FileDescriptor fd(open(path.c_str(), flags));
  if (fd.get() < 0) {
    *error = "cannot read " + path + ": " + ErrnoText(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    *error = "cannot read " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = path + " is a folder";
    return false;
  }
  const bool pipe = S_ISFIFO(info.st_mode);
  if (!S_ISREG(info.st_mode) && !(pipe && rules.acceptPipes)) {
    *error = path + " is not a regular file (" + KindName(info.st_mode) + ")";
    return false;
  }
  if (!pipe && static_cast<unsigned long long>(info.st_size) > rules.maxBytes) {
    *error = path + " is larger than " + std::to_string(rules.maxBytes) + " bytes";
    return false;
  }
  return ReadAll(fd.get(), path, rules.maxBytes, content, error);
}

bool ReadKeyText(const std::string& path, std::string* key, std::string* error) {
  InputFileRules rules;
  rules.acceptPipes = true;
  rules.maxBytes = kMaxKeyBytes;
  std::string text;
  if (!ReadInputFile(path, rules, &text, error)) return false;
  const size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) {
    *error = path + " is empty";
    return false;
  }
  text.resize(end + 1);
  *key = std::move(text);
  return true;
}

bool ReadStandardInput(std::string* content, std::string* error) {
  constexpr char kName[] = "standard input";
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0) {
    *error = std::string("cannot read ") + kName + ": " + ErrnoText(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = std::string(kName) + " is a folder";
    return false;
  }
  const bool accepted = S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
                        isatty(STDIN_FILENO);
  if (!accepted) {
    *error = std::string(kName) + " is not a regular file, pipe or terminal (" + KindName(info.st_mode) + ")";
    return false;
  }
  return ReadAll(STDIN_FILENO, kName, std::numeric_limits<size_t>::max(), content, error);
}

}  // namespace orvan::internal
