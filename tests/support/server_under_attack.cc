#include "support/server_under_attack.h"

#include "support/sanitizers.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/health_probe.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/wait_until.h"

#include "support/run_command.h"

namespace orvan::test {
namespace {

// Low enough to reach with a few connections, high enough for the server's own files.
constexpr size_t kExhaustedFileLimit = 48;
constexpr int kHeldConnections = 60;
// CPU a paused server may spend over the measured 2 s: far from the 2 s a spinning one does.
constexpr double kMostCpuSeconds = 0.3;

}  // namespace

std::vector<std::string> AttackLimitArgs(const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--max-connections-per-address", std::to_string(kAttackPerAddressLimit),
                                   "--request-timeout", SecondsArgument(std::chrono::milliseconds(kAttackRequestTimeoutMs)),
                                   "--write-timeout", SecondsArgument(std::chrono::milliseconds(kAttackWriteTimeoutMs))};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

ServerUnderAttack::ServerUnderAttack(pid_t pid, int port)
    : pid_(pid), port_(port), baselineKiB_(ResidentKiB(pid)), peakKiB_(baselineKiB_) {}

void ServerUnderAttack::samplePeak(std::chrono::milliseconds during) {
  const auto end = std::chrono::steady_clock::now() + during;
  do {
    peakKiB_ = std::max(peakKiB_, ResidentKiB(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
}

std::vector<int> ServerUnderAttack::openAll(const std::string& fromIp, int count, const std::string& request,
                                            int receiveBuffer) const {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(fromIp, port_, receiveBuffer);
    if (fd < 0) continue;
    SendAll(fd, request);
    fds.push_back(fd);
  }
  return fds;
}

void ServerUnderAttack::CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

bool ServerUnderAttack::WaitClosed(const std::vector<int>& fds, size_t count, std::chrono::milliseconds timeout) {
  std::vector<bool> closed(fds.size(), false);
  size_t closedCount = 0;
  return WaitUntil(
      [&] {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!closed[i] && WaitClosedByPeer(fds[i], std::chrono::milliseconds(0))) {
            closed[i] = true;
            ++closedCount;
          }
        }
        return closedCount >= count;
      },
      timeout);
}

void ServerUnderAttack::exhaustDescriptors(const std::string& fromIp, const std::string& heldRequest,
                                           const std::function<std::string()>& logText) {
  ASSERT_TRUE(LimitOpenFiles(pid_, kExhaustedFileLimit));
  const std::vector<int> fds = openAll(fromIp, kHeldConnections, heldRequest);
  ASSERT_TRUE(WaitUntil([&] { return logText().find("accepting paused") != std::string::npos; }));
  const double before = CpuSeconds(pid_);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = CpuSeconds(pid_) - before;
  std::cout << "[ descriptors exhausted ] server CPU over 2 s: " << cpu << " s\n";
  EXPECT_LT(cpu, kMostCpuSeconds);
  samplePeak();
  CloseAll(fds);
  EXPECT_TRUE(WaitUntil([&] { return logText().find("accepting connections again") != std::string::npos; }));
}

void ServerUnderAttack::finish(const std::string& name, const HealthProbe& probe, size_t allowedGrowthKiB) const {
  std::cout << "[ " << name << " ] healthy client: " << probe.answered() << " answered, " << probe.failed()
            << " failed, worst latency " << probe.worst().count() << " ms; server grew "
            << (peakKiB_ - baselineKiB_) << " KiB (allowed " << allowedGrowthKiB << ")\n";
  EXPECT_EQ(probe.failed(), 0);
  EXPECT_GT(probe.answered(), 0);
  EXPECT_TRUE(ProcessAlive(pid_));
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(peakKiB_, baselineKiB_ + allowedGrowthKiB);
  }
}

}  // namespace orvan::test
