#include "support/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "support/run_command.h"

namespace orvan::test {
namespace {

// A table of our own ("add" leaves an existing one as it is): deleting it
// removes exactly what the Block functions added.
constexpr char kFaultChain[] =
    "nft add table inet orvan_fault && "
    "nft 'add chain inet orvan_fault out { type filter hook output priority 0; }'";

bool Run(const std::string& command, std::string* error) {
  std::string out;
  if (RunCommand(command + " 2>&1", out) == 0) return true;
  *error = command + ": " + out;
  return false;
}

// The top-level entries of /tmp that hold the running program and the working
// folder (a checkout or build folder under /tmp): they must stay reachable
// once /tmp is a folder of the namespace's own.
std::set<std::string> TmpEntriesInUse() {
  std::set<std::string> entries;
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  std::string cwd = ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
  for (const std::string& p : {exe, cwd}) {
    if (p.rfind("/tmp/", 0) != 0) continue;
    const std::string entry = p.substr(5, p.find('/', 5) - 5);
    if (!entry.empty()) entries.insert(entry);
  }
  return entries;
}

// Binds `entry` of the old /tmp (open as `oldTmp`) into the new one.
bool BindBack(int oldTmp, const std::string& entry, std::string* whyNot) {
  struct stat info {};
  if (::fstatat(oldTmp, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
  const std::string target = "/tmp/" + entry;
  const bool made = S_ISDIR(info.st_mode) ? ::mkdir(target.c_str(), 0700) == 0
                                          : ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0;
  const std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + entry;
  if (!made || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    *whyNot = "cannot keep " + target + " in the namespace: " + std::strerror(errno);
    return false;
  }
  return true;
}

// X servers started in network namespaces of their own all take display :0
// (its abstract socket is the namespace's), but their socket files, lock
// files and compiled keymaps live in folders every namespace shares, where
// two tests side by side trip over each other. A mount namespace with those
// folders of its own keeps each test's X servers to itself.
bool MakeXFilesPrivate(std::string* whyNot) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *whyNot = std::string("cannot create a mount namespace: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *whyNot = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  const int oldTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char* folder : {"/tmp", "/var/lib/xkb"}) {
    if (::access(folder, F_OK) != 0) continue;  // an X server without compiled keymaps there
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      *whyNot = std::string("cannot mount a folder of its own on ") + folder + ": " + std::strerror(errno);
      if (oldTmp >= 0) ::close(oldTmp);
      return false;
    }
  }
  bool kept = true;
  if (oldTmp >= 0) {
    for (const std::string& entry : TmpEntriesInUse()) kept = kept && BindBack(oldTmp, entry, whyNot);
    ::close(oldTmp);
  }
  return kept;
}

}  // namespace

bool EnterOwnNetworkNamespace(std::string* whyNot) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *whyNot = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *whyNot = std::string("cannot bring up lo in the new namespace: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!up) return false;
  return MakeXFilesPrivate(whyNot);
}

bool AddLoopbackAddresses(const std::vector<std::string>& addresses, std::string* error) {
  for (const std::string& address : addresses) {
    if (!Run("ip -6 addr add " + address + " dev lo nodad", error)) return false;
  }
  return true;
}

bool BlockUdp(std::string* error) {
  return Run(std::string(kFaultChain) + " && nft add rule inet orvan_fault out meta l4proto udp drop", error);
}

bool BlockTcpExceptPort(int keepPort, std::string* error) {
  const std::string port = std::to_string(keepPort);
  // Accepts first and drops after: one rule with two "!=" matches drops
  // both ways in nftables 1.0.6.
  return Run(std::string(kFaultChain) + " && nft add rule inet orvan_fault out tcp dport " + port +
                 " accept && nft add rule inet orvan_fault out tcp sport " + port +
                 " accept && nft add rule inet orvan_fault out meta l4proto tcp drop",
             error);
}

bool UnblockAll(std::string* error) { return Run("nft delete table inet orvan_fault", error); }

}  // namespace orvan::test
