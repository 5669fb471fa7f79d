#include "code_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvan::internal {
namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kOthersBits = 077;

// Why the open file is not ours alone; empty when it is.
std::string Unsafe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & kOthersBits) != 0) return "open to group or others (chmod 600 it)";
  if (st.st_nlink != 1) return "has other hard links";
  return {};
}

// The file open for appending, or -1 with `error` set.
int OpenPrivate(const std::string& path, std::string* error) {
  // No link is followed and nothing blocks on a FIFO planted in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        kPrivateMode);
  if (fd < 0) {
    *error = path + ": " + (errno == ELOOP ? std::string("a symbolic link") : std::strerror(errno));
    return -1;
  }
  const std::string why = Unsafe(fd);
  if (!why.empty()) {
    ::close(fd);
    *error = path + ": " + why;
    return -1;
  }
  return fd;
}

}  // namespace

bool CheckPrivateFile(const std::string& path, std::string* error) {
  const int fd = OpenPrivate(path, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool AppendToPrivateFile(const std::string& path, const std::string& line, std::string* error) {
  const int fd = OpenPrivate(path, error);
  if (fd < 0) return false;
  const std::string text = line + '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace orvan::internal
