// The frame of an attack case against a server process on 127.0.0.1: the
// server's memory from before the attack to its peak, connections opened by
// the attacker, descriptor exhaustion, and the case's verdict (server alive,
// memory under the allowance its limits give, the healthy client answered).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvan::test {

class HealthProbe;

// Addresses on loopback standing for two hosts: the healthy client's and the attacker's.
inline constexpr char kHealthyIp[] = "127.0.0.2";
inline constexpr char kAttackerIp[] = "127.0.0.3";
// The small limits attacked servers run with, so that each case takes seconds.
inline constexpr int kAttackPerAddressLimit = 100;
inline constexpr int kAttackRequestTimeoutMs = 2000;
inline constexpr int kAttackWriteTimeoutMs = 1000;

// The flags for those limits, then `more` (later flags win).
std::vector<std::string> AttackLimitArgs(const std::vector<std::string>& more);

// One row of an attack table: more flags for the server, the growth of its
// resident memory that its limits allow, and the attack.
template <class Fixture>
struct AttackCase {
  const char* name;
  std::vector<std::string> extraArgs;
  size_t allowedGrowthKiB;
  std::function<void(Fixture&)> attack;
};

class ServerUnderAttack {
 public:
  // Reads the server's memory now, as the baseline.
  ServerUnderAttack(pid_t pid, int port);

  int port() const { return port_; }
  // Samples the server's resident memory for a while, keeping the peak.
  void samplePeak(std::chrono::milliseconds during = std::chrono::milliseconds(300));
  // `count` connections from `fromIp`, each sent `request` (see ConnectFrom
  // for `receiveBuffer`); they stay open until CloseAll.
  std::vector<int> openAll(const std::string& fromIp, int count, const std::string& request,
                           int receiveBuffer = 0) const;
  static void CloseAll(const std::vector<int>& fds);
  // Whether at least `count` of `fds` are closed by the server within `timeout`.
  static bool WaitClosed(const std::vector<int>& fds, size_t count, std::chrono::milliseconds timeout);

  // Lowers the server's descriptor limit, holds connections that send
  // `heldRequest` (a request never finished) until accepting pauses, checks
  // that the server spends well under a core over 2 s, then lets go and
  // waits for accepting to resume. `logText` reads the server's log.
  void exhaustDescriptors(const std::string& fromIp, const std::string& heldRequest,
                          const std::function<std::string()>& logText);

  // Prints the case's figures and checks the server is alive, grew at most
  // `allowedGrowthKiB`, and answered the healthy client every time.
  void finish(const std::string& name, const HealthProbe& probe, size_t allowedGrowthKiB) const;

 private:
  pid_t pid_;
  int port_;
  size_t baselineKiB_;
  size_t peakKiB_;
};

}  // namespace orvan::test
