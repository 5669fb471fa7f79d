#include "support/veth_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/run_command.h"

namespace orvan::test {
namespace {

bool Run(const std::string& command, std::string* error) {
  std::string out;
  if (RunCommand(command + " 2>&1", out) == 0) return true;
  *error = command + ": " + out;
  return false;
}

}  // namespace

VethNamespace::VethNamespace() {
  static std::atomic<int> counter{0};
  const int n = counter++;
  const int pid = static_cast<int>(::getpid());
  const std::string id = std::to_string(pid % 10000) + "x" + std::to_string(n);
  name_ = "orvan-px-" + id;
  outerLink_ = "ovo" + id;  // interface names stay under 16 characters
  const std::string innerLink = "ovi" + id;
  // 10.(200 + pid % 50).(n % 250).0/24: apart from other tests' namespaces.
  prefix_ = "10." + std::to_string(200 + pid % 50) + "." + std::to_string(n % 250);
  outer_ = prefix_ + ".1";
  inner_ = prefix_ + ".2";
  const std::string inNs = "ip netns exec " + name_ + " ";
  started_ = Run("ip netns add " + name_, &whyNot_) &&
             Run("ip link add " + outerLink_ + " type veth peer name " + innerLink, &whyNot_) &&
             Run("ip link set " + innerLink + " netns " + name_, &whyNot_) &&
             Run("ip addr add " + outer_ + "/24 dev " + outerLink_, &whyNot_) &&
             Run("ip link set " + outerLink_ + " up", &whyNot_) &&
             Run(inNs + "ip addr add " + inner_ + "/24 dev " + innerLink, &whyNot_) &&
             Run(inNs + "ip link set " + innerLink + " up", &whyNot_) &&
             Run(inNs + "ip link set lo up", &whyNot_);
}

VethNamespace::~VethNamespace() {
  std::string ignored;
  Run("ip link del " + outerLink_, &ignored);
  Run("ip netns del " + name_, &ignored);
}

std::string VethNamespace::subnet() const { return prefix_ + ".0/24"; }

bool VethNamespace::inside(const std::function<void()>& work) {
  bool joined = false;
  std::thread thread([&] {
    const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) work();
  });
  thread.join();
  return joined;
}

}  // namespace orvan::test
