// Files between the GUI controller and the host, each a kestovvexi process
// on its own Xvfb display, paired through a real orvan-signal. Each side has
// a home of its own, so each receives into its own Downloads folder. A send
// is started as the window's "发送文件…" (controller) or the host's
// send-file item would start it once a file is chosen: through the
// processes' test command pipes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/wire/session_harness.h"
#include "support/pattern_file.h"
#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

constexpr int kStartMs = 90000;
constexpr int kSeesHostMs = 20000;
// A killed controller's seat is held this long at most.
constexpr int kSeatHeldMs = 30000;

// The number after `key` in the first line holding `marker` at or after `from`.
std::optional<uint64_t> NumberAfter(const std::string& log, const std::string& marker, const std::string& key,
                                    size_t from = 0) {
  const size_t line = log.find(marker, from);
  if (line == std::string::npos) return std::nullopt;
  const size_t end = log.find('\n', line);
  const size_t at = log.find(key, line);
  if (at == std::string::npos || at > end) return std::nullopt;
  return std::stoull(log.substr(at + key.size()));
}

SessionHarnessOptions TransferOptions(const orvan::test::TempDir& homes) {
  SessionHarnessOptions options;
  options.hostEnv = {"HOME=" + homes.file("host")};
  options.controllerEnv = {"HOME=" + homes.file("controller")};
  return options;
}

class SessionTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    for (const std::string side : {"host", "controller"}) {
      ASSERT_EQ(::mkdir(homes_.file(side).c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(homes_.file(side + "/Downloads").c_str(), 0700), 0);
    }
  }
  // Host and controller, paired.
  void startSession() {
    std::string error;
    ASSERT_TRUE(session_.startHost(&error)) << error;
    ASSERT_TRUE(session_.startController(&error)) << error;
    ASSERT_TRUE(session_.waitForPairOk(kStartMs)) << session_.controllerLog();
  }

  std::string received(const std::string& side, const std::string& name) const {
    return homes_.file(side + "/Downloads/" + name);
  }
  std::string logs() const { return "the controller:\n" + session_.controllerLog() + "\nthe host:\n" + session_.hostLog(); }
  // Until `log` has the receiver's line for the whole file at `path`.
  bool waitReceived(const std::function<std::string()>& log, const std::string& path, int timeoutMs) {
    return orvan::test::WaitUntil([&] { return log().find("[filexfer] recv DONE name=" + path + " ") != std::string::npos; },
                                  std::chrono::milliseconds(timeoutMs));
  }
  std::function<std::string()> hostLog() {
    return [this] { return session_.hostLog(); };
  }
  std::function<std::string()> controllerLog() {
    return [this] { return session_.controllerLog(); };
  }

  // Both ways at once, compared by hash on disk.
  void sendBothWays(uint64_t size, int timeoutMs) {
    startSession();
    if (HasFatalFailure()) return;
    const std::string toHost = files_.file("to host.bin");
    const std::string toController = files_.file("to-controller.bin");
    ASSERT_TRUE(orvan::test::WritePatternFile(toHost, size, 0x9e3779b97f4a7c15));
    ASSERT_TRUE(orvan::test::WritePatternFile(toController, size, 0xc2b2ae3d27d4eb4f));
    ASSERT_TRUE(session_.sendCommand("send file " + toHost));
    ASSERT_TRUE(session_.sendHostCommand("send file " + toController));
    ASSERT_TRUE(waitReceived(hostLog(), received("host", "to host.bin"), timeoutMs)) << logs();
    ASSERT_TRUE(waitReceived(controllerLog(), received("controller", "to-controller.bin"), timeoutMs)) << logs();
    EXPECT_EQ(orvan::test::FileSha256(received("host", "to host.bin")), orvan::test::FileSha256(toHost));
    EXPECT_EQ(orvan::test::FileSha256(received("controller", "to-controller.bin")), orvan::test::FileSha256(toController));
    // Each sender hears that the other side has it all.
    const std::string acked = "[filexfer] peer ack got=" + std::to_string(size) + " OK";
    for (const auto& log : {controllerLog(), hostLog()}) {
      EXPECT_TRUE(orvan::test::WaitUntil([&] { return log().find(acked) != std::string::npos; },
                                         std::chrono::milliseconds(kSeesHostMs)))
          << logs();
    }
  }

  orvan::test::TempDir homes_;
  orvan::test::TempDir files_;
  SessionHarness session_{TransferOptions(homes_)};
};

TEST_F(SessionTransferTest, FilesCrossBothWaysAndArriveIntact) { sendBothWays(48ull << 20, 60000); }

// ctest -L session_large: tens of seconds.
TEST_F(SessionTransferTest, GibibyteFilesCrossBothWaysAndArriveIntact) { sendBothWays(1ull << 30, 170000); }

// The controller dies in the middle of a send to the host; reopened, paired
// again and sending the same file, it sends only what the host lacks.
TEST_F(SessionTransferTest, ASendCutOffByAKilledControllerResumesFromTheHostsPartialFile) {
  startSession();
  if (HasFatalFailure()) return;
  const std::string source = files_.file("big.bin");
  ASSERT_TRUE(orvan::test::WritePatternFile(source, 512ull << 20, 42));
  ASSERT_TRUE(session_.sendCommand("send file " + source));
  // Killed once the host has some of it (the first progress line).
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.hostLog().find("[filexfer] recv 1") != std::string::npos ||
                   session_.hostLog().find("[filexfer] recv 2") != std::string::npos; },
      std::chrono::milliseconds(kStartMs)))
      << logs();
  session_.killController();
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.hostLog().find("[filexfer] recv SUSPENDED") != std::string::npos; },
      std::chrono::milliseconds(kSeatHeldMs)))
      << logs();
  EXPECT_EQ(session_.hostLog().find("recv DONE"), std::string::npos) << "too small a file: it arrived before the kill";

  std::string error;
  ASSERT_TRUE(session_.startController(&error)) << error;
  ASSERT_TRUE(session_.waitForPairOk(kSeatHeldMs + kSeesHostMs)) << session_.controllerLog();
  ASSERT_TRUE(session_.sendCommand("send file " + source));
  ASSERT_TRUE(waitReceived(hostLog(), received("host", "big.bin"), kStartMs)) << logs();
  EXPECT_EQ(orvan::test::FileSha256(received("host", "big.bin")), orvan::test::FileSha256(source));
  const std::string host = session_.hostLog();
  const auto resumedFrom = NumberAfter(host, "[filexfer] recv DONE name=" + received("host", "big.bin"), " resumed_from=");
  ASSERT_TRUE(resumedFrom) << host;
  EXPECT_GT(*resumedFrom, 0u);
  // The reopened controller started past the start.
  const auto from = NumberAfter(session_.controllerLog(), "[filexfer] send begin name=big.bin", " from=");
  ASSERT_TRUE(from) << session_.controllerLog();
  EXPECT_EQ(*from, *resumedFrom);
  // Nothing but the file itself is left in the host's folder.
  std::string listing;
  orvan::test::RunCommand("ls -A " + orvan::test::ShellQuote(homes_.file("host/Downloads")), listing);
  EXPECT_EQ(listing, "big.bin\n");
}

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// The host's Downloads is a 4 MiB tmpfs: a 16 MiB file is refused before
// anything is written, and the controller says why.
TEST_F(SessionTransferTest, AFileLargerThanTheFreeSpaceIsRefusedAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the receive folder is a small tmpfs in a mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::string folder = homes_.file("host/Downloads");
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  const std::string source = files_.file("large.bin");
  ASSERT_TRUE(orvan::test::WritePatternFile(source, 16 << 20, 5));
  startSession();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_.sendCommand("send file " + source));
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.controllerLog().find("[状态] 对端拒收文件(no-space)") != std::string::npos; },
      std::chrono::milliseconds(kSeesHostMs)))
      << logs();
  // The host writes its log line after its refusal went out.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.hostLog().find("[filexfer] recv reject no-space") != std::string::npos; },
      std::chrono::milliseconds(kSeesHostMs)))
      << session_.hostLog();
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{});
}

// The file shrinks under the sending controller: both sides end the transfer
// and the host keeps nothing of it.
TEST_F(SessionTransferTest, AFileThatShrinksWhileSentIsAbortedAndLeavesNothingOnTheHost) {
  const std::string source = files_.file("shrinking.bin");
  ASSERT_TRUE(orvan::test::WritePatternFile(source, 512ull << 20, 11));
  startSession();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_.sendCommand("send file " + source));
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.hostLog().find("[filexfer] recv begin name=shrinking.bin") != std::string::npos; },
      std::chrono::milliseconds(kSeesHostMs)))
      << logs();
  ASSERT_EQ(::truncate(source.c_str(), 0), 0);
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_.hostLog().find("[filexfer] recv ABORTED") != std::string::npos; },
      std::chrono::milliseconds(kSeesHostMs)))
      << logs();
  EXPECT_EQ(session_.hostLog().find("recv DONE"), std::string::npos) << "too small a file: it arrived before the cut";
  // The host logs the abort and then deletes the partial file.
  const std::string downloads = homes_.file("host/Downloads");
  std::vector<std::string> left;
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return (left = FolderEntries(downloads)).empty(); },
                                     std::chrono::milliseconds(kSeesHostMs)))
      << "left on the host: " << (left.empty() ? std::string() : left.front());
}

}  // namespace
}  // namespace kestov::test
