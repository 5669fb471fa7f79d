// What the records say about the machine: the network type of the default
// route and the process's own load, from fake /proc and /sys trees and from
// the real /proc.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qoe/qoe_platform.h"
#include "support/temp_dir.h"

namespace orvan::qoe {
namespace {

using test::TempDir;

constexpr char kRouteHeader[] = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";

std::string Route(const std::string& iface, const std::string& destination) {
  return iface + "\t" + destination + "\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

// A fake /proc and /sys/class/net in one folder.
struct FakeMachine {
  TempDir dir;
  QoePlatformSources sources{dir.file("proc"), dir.file("net")};

  FakeMachine() {
    std::filesystem::create_directories(dir.file("proc/self"));
    std::filesystem::create_directories(dir.file("net"));
    // A trap: a lookup that leaves net/ for its parent finds a wired interface.
    std::filesystem::create_directories(dir.file("device"));
    dir.write("type", "1\n");
  }
  void writeRoute(const std::string& lines) const {
    std::filesystem::create_directories(dir.file("proc/net"));
    dir.write("proc/net/route", kRouteHeader + lines);
  }
  // An interface folder holding the given entries ("type" gets `type`).
  void iface(const std::string& name, const std::vector<std::string>& entries, const std::string& type = "") const {
    std::filesystem::create_directories(dir.file("net/" + name));
    for (const std::string& e : entries) std::filesystem::create_directories(dir.file("net/" + name + "/" + e));
    if (!type.empty()) dir.write("net/" + name + "/type", type);
  }
};

TEST(QoePlatformTest, NetworkTypeIsThatOfTheDefaultRouteInterface) {
  struct Case {
    const char* name;
    std::string routes;
    std::string iface;
    std::vector<std::string> entries;
    std::string type;
    QoeNetworkType expected;
  };
  const Case kCases[] = {
      {"wireless folder", Route("wlan0", "00000000"), "wlan0", {"wireless"}, "1\n", QoeNetworkType::kWifi},
      {"phy80211 link", Route("wlp2s0", "00000000"), "wlp2s0", {"phy80211"}, "1\n", QoeNetworkType::kWifi},
      {"wired with a device", Route("eth0", "000200C0") + Route("eth0", "00000000"), "eth0", {"device"}, "1\n",
       QoeNetworkType::kEthernet},
      {"ethernet type, no device (bridge, veth)", Route("br0", "00000000"), "br0", {}, "1\n",
       QoeNetworkType::kOther},
      {"tunnel", Route("tun0", "00000000"), "tun0", {}, "65534\n", QoeNetworkType::kOther},
      {"no default route", Route("eth0", "000200C0"), "eth0", {"device"}, "1\n", QoeNetworkType::kUnknown},
      {"interface without a folder", Route("ppp0", "00000000"), "", {}, "", QoeNetworkType::kUnknown},
      {"a name that leaves the folder", Route("..", "00000000"), "", {}, "", QoeNetworkType::kUnknown},
      {"a short line first", "eth0\n" + Route("eth0", "00000000"), "eth0", {"device"}, "1\n",
       QoeNetworkType::kEthernet},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.writeRoute(c.routes);
    if (!c.iface.empty()) m.iface(c.iface, c.entries, c.type);
    EXPECT_EQ(qoeCurrentNetworkType(m.sources), c.expected);
  }
  FakeMachine none;  // no route file at all
  EXPECT_EQ(qoeCurrentNetworkType(none.sources), QoeNetworkType::kUnknown);
}

// Interfaces are classified once, but the default route is read every time.
TEST(QoePlatformTest, NetworkTypeFollowsTheDefaultRouteAsItMoves) {
  FakeMachine m;
  m.iface("eth0", {"device"}, "1\n");
  m.iface("wlan0", {"wireless"}, "1\n");
  const std::pair<const char*, QoeNetworkType> kSteps[] = {
      {"eth0", QoeNetworkType::kEthernet}, {"wlan0", QoeNetworkType::kWifi}, {"eth0", QoeNetworkType::kEthernet},
      {"eth9", QoeNetworkType::kUnknown},  {"wlan0", QoeNetworkType::kWifi},
  };
  for (const auto& [iface, expected] : kSteps) {
    SCOPED_TRACE(iface);
    m.writeRoute(Route(iface, "00000000"));
    EXPECT_EQ(qoeCurrentNetworkType(m.sources), expected);
  }
  // An interface that could not be read is not remembered as unknown.
  m.iface("eth9", {"device"}, "1\n");
  m.writeRoute(Route("eth9", "00000000"));
  EXPECT_EQ(qoeCurrentNetworkType(m.sources), QoeNetworkType::kEthernet);
}

std::string Stat(const std::string& comm, long utime, long stime, int threads) {
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194304 10 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 " + std::to_string(threads) + " 0 1000 0\n";
}

TEST(QoePlatformTest, ProcessFiguresComeFromTwoSamples) {
  FakeMachine m;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  m.dir.write("proc/self/statm", "5000 2048 300 10 0 400 0\n");
  // A command name with blanks and a parenthesis of its own.
  m.dir.write("proc/self/stat", Stat("qoe (test) x", 200, 100, 7));
  m.dir.write("proc/stat", "cpu  1000 10 500 8490 0 0 0 0 0 0\ncpu0 1000 10 500 8490 0 0 0 0 0 0\n");
  m.dir.write("proc/uptime", "100.00 50.00\n");
  QoeCpuSampleState state;
  const QoeProcessMetrics first = qoeSampleProcessMetrics(state, m.sources);
  EXPECT_DOUBLE_EQ(first.memoryMb, 2048.0 * page / 1048576.0);
  EXPECT_EQ(first.threadCount, 7);
  EXPECT_EQ(first.appCpu, -1) << "the first sample only primes the state";
  EXPECT_EQ(first.systemCpu, -1);
  EXPECT_TRUE(state.valid);

  // One second later: the process used hz ticks (one CPU-second), the
  // machine was busy for 300 of 1000 ticks.
  m.dir.write("proc/self/stat", Stat("qoe (test) x", 200 + hz / 2, 100 + hz / 2, 9));
  m.dir.write("proc/stat", "cpu  1200 10 600 9190 0 0 0 0 0 0\n");
  m.dir.write("proc/uptime", "101.00 50.50\n");
  const QoeProcessMetrics second = qoeSampleProcessMetrics(state, m.sources);
  EXPECT_NEAR(second.appCpu, std::min(100.0, 100.0 / processors), 1e-9);
  EXPECT_NEAR(second.systemCpu, 30.0, 1e-9);
  EXPECT_EQ(second.threadCount, 9);

  // Unreadable or malformed files give -1, never an exception.
  m.dir.write("proc/self/stat", "4242 (cut");
  m.dir.write("proc/self/statm", "pages?\n");
  m.dir.write("proc/stat", "intr 1 2 3\n");
  const QoeProcessMetrics broken = qoeSampleProcessMetrics(state, m.sources);
  EXPECT_EQ(broken.memoryMb, -1);
  EXPECT_EQ(broken.threadCount, -1);
  EXPECT_EQ(broken.appCpu, -1);
  EXPECT_EQ(broken.systemCpu, -1);
}

// The real /proc, sampled again and again as the sample tasks do: each
// sample sees the CPU used since the one before.
TEST(QoePlatformTest, RealProcessFiguresFollowTheProcess) {
  QoeCpuSampleState state;
  const QoeProcessMetrics primed = qoeSampleProcessMetrics(state);
  EXPECT_GT(primed.memoryMb, 0);
  EXPECT_GE(primed.threadCount, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Busy for a while: a sample that read stale figures would see no CPU.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < end) spin = spin + 1;
    const QoeProcessMetrics m = qoeSampleProcessMetrics(state);
    EXPECT_GT(m.appCpu, 0);
    EXPECT_LE(m.appCpu, 100);
    EXPECT_GE(m.systemCpu, 0);
    EXPECT_LE(m.systemCpu, 100);
    EXPECT_GT(m.memoryMb, 0);
  }
  // A thread started meanwhile is counted. One started and ended first: a
  // sanitizer's runtime starts a thread of its own beside the process's first.
  std::thread([] {}).join();
  const int32_t before = qoeSampleProcessMetrics(state).threadCount;
  std::thread extra([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  const int32_t withExtra = qoeSampleProcessMetrics(state).threadCount;
  extra.join();
  EXPECT_EQ(withExtra, before + 1);
}

// The machine's own process figures come from the CPU clock and the task
// folder's links, not from /proc/self/stat: both ways agree, CPU used by any
// thread of the process (here another one) included.
TEST(QoePlatformTest, OwnProcessFiguresAgreeWithProcSelfStat) {
  // Busy until the thread itself has run 0.4 s, however loaded the machine.
  std::thread busy([] {
    volatile uint64_t spin = 0;
    timespec ran {};
    do {
      for (int i = 0; i < 100000; ++i) spin = spin + 1;
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ran);
    } while (ran.tv_sec + ran.tv_nsec / 1e9 < 0.4);
  });
  busy.join();
  // The same /proc through another name: read as files, as for a test root.
  QoePlatformSources asFiles;
  asFiles.procRoot = "/proc/.";
  QoeCpuSampleState own, files;
  const QoeProcessMetrics fromClock = qoeSampleProcessMetrics(own);
  const QoeProcessMetrics fromFile = qoeSampleProcessMetrics(files, asFiles);
  ASSERT_TRUE(own.valid && files.valid);
  EXPECT_GE(own.processCpuSeconds, 0.35);
  // The file counts in ticks (10 ms); a few more may pass between the reads.
  EXPECT_NEAR(own.processCpuSeconds, files.processCpuSeconds, 0.05);
  EXPECT_EQ(fromClock.threadCount, fromFile.threadCount);
  EXPECT_NEAR(fromClock.memoryMb, fromFile.memoryMb, 1.0);
}

// A forked child describes itself, not the parent whose /proc/self files and
// task folder were open when it was forked: one thread, its own memory.
TEST(QoePlatformTest, AForkedChildSamplesItself) {
  std::atomic<bool> stop{false};
  std::thread helper([&stop] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  QoeCpuSampleState parentState;
  const QoeProcessMetrics parent = qoeSampleProcessMetrics(parentState);
  ASSERT_GE(parent.threadCount, 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QoeCpuSampleState state;
    const QoeProcessMetrics own = qoeSampleProcessMetrics(state);
    ::_exit(own.threadCount == 1 && own.memoryMb > 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  stop = true;
  helper.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw the parent's threads";
}

// The machine's own default route is read again only when the kernel says a
// route or link changed: checked in a network namespace of its own (a child
// process, so the test machine's routes stay untouched), where the default
// route comes and goes.
TEST(QoePlatformTest, TheSystemDefaultRouteIsReadAgainWhenRoutesChange) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (std::system("ip link set lo up && ip route add default dev lo") != 0) ::_exit(77);
    int failures = 0;
    // lo: not Ethernet, so OTHER; without a default route, UNKNOWN.
    failures += qoeCurrentNetworkType() != QoeNetworkType::kOther;
    failures += qoeCurrentNetworkType() != QoeNetworkType::kOther;
    failures += std::system("ip route del default") != 0;
    failures += qoeCurrentNetworkType() != QoeNetworkType::kUnknown;
    failures += std::system("ip route add default dev lo") != 0;
    failures += qoeCurrentNetworkType() != QoeNetworkType::kOther;
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a route change was missed";
}

}  // namespace
}  // namespace orvan::qoe
