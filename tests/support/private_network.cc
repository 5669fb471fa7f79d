#include "support/private_network.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "support/run_command.h"

namespace orvan::test {
namespace {

constexpr char kTable[] = "orvan_test_faults";

bool Run(const std::string& command, std::string* why) {
  std::string out;
  const int rc = RunCommand(command + " 2>&1", out);
  if (rc == 0) return true;
  if (why != nullptr) *why = command + " exited " + std::to_string(rc) + ": " + out;
  return false;
}

}  // namespace

bool PrivateNetwork::enter(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
    return false;
  }
  entered_ = true;
  if (!Run("ip link set lo up", why)) return false;
  // Present and usable before a test relies on it mid-call.
  return Run("nft list ruleset", why);
}

bool PrivateNetwork::blockUdp() {
  if (!entered_) return false;
  const std::string table = std::string("inet ") + kTable;
  return Run("nft add table " + table, nullptr) &&
         Run("nft add chain " + table + " out '{ type filter hook output priority 0; }'",
             nullptr) &&
         Run("nft add rule " + table + " out meta l4proto udp drop", nullptr);
}

bool PrivateNetwork::allowUdp() {
  if (!entered_) return false;
  return Run(std::string("nft delete table inet ") + kTable, nullptr);
}

}  // namespace orvan::test
