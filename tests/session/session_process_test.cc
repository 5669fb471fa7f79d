// Host and controllers in separate processes, pairing through a real
// orvan-signal on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "signaling/signal_peer.h"
#include "support/sanitizers.h"
#include "support/child_process.h"
#include "support/pattern_file.h"
#include "support/run_command.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/hmac_hex.h"

namespace {

using orvan::test::ChildProcess;
using orvan::test::SignalServerProcess;
using orvan::test::TempDir;
using SignalPeer = orvan::test::signal_peer::Peer;

constexpr char kVhost[] = "kestov";
constexpr char kChannel[] = "123456789";
constexpr int kGenerousMs = 30000;
// A refused controller tries for the seat 40 times, a second apart.
constexpr int kSeatWaitMs = 60000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One session side: its events as they came.
class Peer {
 public:
  Peer(const std::string& name, const std::vector<std::string>& args, const TempDir& dir) : name_(name) {
    std::vector<std::string> all = {KESTOV_SESSION_PEER};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--log", dir.file(name + ".log")});
    std::string error;
    started_ = process_.spawn(all, dir.file(name + ".stderr"), &error);
    EXPECT_TRUE(started_) << error;
  }
  ~Peer() { process_.stop(); }
  // Dies at once, as in a crash (its engine with it).
  void kill() {
    ::kill(process_.pid(), SIGKILL);
    process_.stop();
  }

  // Reads events until one matches; false after the deadline.
  bool waitFor(const std::function<bool(const nlohmann::json&)>& match, int timeoutMs = kGenerousMs) {
    for (const auto& event : events_) {
      if (match(event)) return true;
    }
    return process_.readLinesUntil(
        [&](const std::string& line) {
          const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
          if (event.is_discarded()) return false;
          events_.push_back(event);
          return match(event);
        },
        timeoutMs);
  }
  bool waitEvent(const std::string& kind, const std::string& key = {}, const std::string& value = {}) {
    return waitFor([&](const nlohmann::json& e) {
      return e.value("event", "") == kind && (key.empty() || e.value(key, "") == value);
    });
  }
  bool sawEvent(const std::string& kind, const std::string& key, const std::string& value) const {
    for (const auto& e : events_) {
      if (e.value("event", "") == kind && e.value(key, "") == value) return true;
    }
    return false;
  }
  std::vector<std::string> statusTexts() const {
    std::vector<std::string> texts;
    for (const auto& e : events_) {
      if (e.value("event", "") == "status") texts.push_back(e.value("text", ""));
    }
    return texts;
  }
  int count(const std::string& kind) const {
    int n = 0;
    for (const auto& e : events_) n += e.value("event", "") == kind;
    return n;
  }

 private:
  std::string name_;
  ChildProcess process_;
  bool started_ = false;
  std::vector<nlohmann::json> events_;
};

class SessionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ASSERT_TRUE(signal_.started()) << signal_.startError();
    // Peer connections on the loopback interface (a machine may have nothing else).
    dir_.write("OrvanetSDK/orvan_sdk_internal.json", R"({"ice":{"loopback_only":true}})");
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string name : {"host", "a", "b", "relay"}) {
      for (const std::string ext : {".log", ".stderr"}) {
        const std::string text = ReadFile(dir_.file(name + ext));
        if (!text.empty()) std::cerr << "==== " << name << ext << "\n" << text;
      }
    }
  }
  std::vector<std::string> common(const std::string& role) const {
    return {"--role", role, "--config-home", dir_.path(), "--signal", signal_.url(), "--vhost", kVhost,
            "--key", signal_.tokenKey(), "--channel", kChannel, "--device-file", dir_.file("shared/device_id")};
  }
  // A session side, running; start() also waits until it joined.
  std::unique_ptr<Peer> launch(const std::string& name, const std::string& role, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = common(role);
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Peer>(name, args, dir_);
  }
  std::unique_ptr<Peer> start(const std::string& name, const std::string& role, std::vector<std::string> extra = {}) {
    auto peer = launch(name, role, std::move(extra));
    EXPECT_TRUE(peer->waitEvent("ready")) << name << " did not join";
    return peer;
  }
  std::string hostPin() const {
    const auto prefs = nlohmann::json::parse(ReadFile(dir_.file("KestovVexi/preferences.json")), nullptr, false);
    return prefs.is_discarded() ? "" : prefs["VexiCaptureHostState"].value("pin", "");
  }
  void expectNoSecretInLogs(const std::vector<std::string>& secrets) const {
    EXPECT_NE(ReadFile(dir_.file("host.log")).find("[状态] "), std::string::npos) << "the host logged nothing";
    for (const std::string name : {"host", "a", "b"}) {
      const std::string log = ReadFile(dir_.file(name + ".log"));
      for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(log.find(secret), std::string::npos) << name << " log holds a secret";
      }
    }
  }

  TempDir dir_;
  // As a deployment runs it: the host may have a member removed from its room.
  static orvan::test::SignalServerOptions SignalOptions() {
    orvan::test::SignalServerOptions options;
    options.roomOwnerUser = "controlled";
    return options;
  }
  SignalServerProcess signal_{ORVAN_SIGNAL_SERVER, SignalOptions()};
};

TEST_F(SessionProcessTest, PinPairsAndASecondControllerIsTurnedAway) {
  auto host = start("host", "host");
  auto a = start("a", "controller", {"--pins", "@host"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  ASSERT_TRUE(host->waitFor([](const nlohmann::json& e) {
    return e.value("text", "").rfind("已授权控制端: ctl", 0) == 0;
  }));
  // The host's one-to-one room holds one controller: a second one is refused
  // at the door (pairing would answer "pair:busy" where a room admits more).
  // It waits for the seat a while (a vanished controller's is held), then
  // learns that the host is taken.
  auto b = launch("b", "controller", {"--pins", "@host"});
  EXPECT_TRUE(b->waitEvent("status", "text", "这台设备正在被另一台设备远程控制,等它让出连接…"));
  EXPECT_TRUE(b->waitFor(
      [](const nlohmann::json& e) {
        return e.value("event", "") == "alert" && e.value("title", "") == "这台设备正在被另一台设备远程控制";
      },
      kSeatWaitMs));
  EXPECT_EQ(b->count("prompt"), 0);
  expectNoSecretInLogs({hostPin()});
}

// A controller's join puts the device first among the recent devices (the
// home window's list); the host's own join and an empty channel do not.
TEST_F(SessionProcessTest, AControllersJoinIsRecordedAmongTheRecentDevices) {
  auto host = start("host", "host");
  auto a = start("a", "controller", {"--pins", "@host", "--channel", std::string(" ") + kChannel + "\t"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  EXPECT_TRUE(a->sawEvent("recent", "id", kChannel));
  EXPECT_EQ(a->count("recent"), 1);
  EXPECT_EQ(host->count("recent"), 0);

  auto b = launch("b", "controller", {"--channel", " \t "});
  ASSERT_TRUE(b->waitEvent("alert", "title", "请填写频道 ID"));
  EXPECT_EQ(b->count("recent"), 0);
}

TEST_F(SessionProcessTest, ControllerPairsAgainWithARestartedHost) {
  auto host = start("host", "host");
  auto a = start("a", "controller", {"--pins", "@host,@host"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  host.reset();  // leaves the channel
  ASSERT_TRUE(a->waitFor([](const nlohmann::json& e) { return e.value("text", "").rfind("远程用户离开", 0) == 0; }));
  auto again = start("host", "host");
  ASSERT_TRUE(a->waitFor([&](const nlohmann::json&) {
    int granted = 0;
    for (const std::string& text : a->statusTexts()) granted += text == "已授权";
    return granted == 2;
  }));
}

// The wrong entries count per member: the same window (its user id) joining
// again goes on counting.
TEST_F(SessionProcessTest, FiveWrongPinsGiveTooManyAndTheNewPinPairs) {
  auto host = start("host", "host");
  const std::string window = "ctl0123456789abcd01";
  auto a = start("a", "controller", {"--pins", "100000x,100001x,100002x", "--user-id", window});
  ASSERT_TRUE(a->waitEvent("alert", "title", "配对失败"));  // three prompts per join
  a.reset();
  auto b = start("b", "controller", {"--pins", "100003x,100004x,@host", "--user-id", window});
  ASSERT_TRUE(b->waitEvent("status", "text", "已授权"));
  EXPECT_TRUE(b->sawEvent("prompt", "message", "错误次数过多,被控端已换新码,请重新输入"));
  expectNoSecretInLogs({hostPin(), "100003x"});
}

TEST_F(SessionProcessTest, AccessPasswordPairsWithoutThePin) {
  auto host = start("host", "host", {"--set-password", "open sesame"});
  auto a = start("a", "controller", {"--password", "open sesame"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  EXPECT_TRUE(a->sawEvent("prompt", "kind", "password"));
  EXPECT_FALSE(a->sawEvent("prompt", "kind", "pin"));
  expectNoSecretInLogs({"open sesame", hostPin()});
}

TEST_F(SessionProcessTest, SameAccountPairsWithoutPromptsButARelayedProofIsRefused) {
  auto host = start("host", "host", {"--pair-key", "account-key"});
  auto relay = start("relay", "relay", {"--pair-key", "account-key", "--relay-channel", "987654321"});
  ASSERT_TRUE(relay->waitEvent("message", "text", "pair:required"));
  EXPECT_FALSE(relay->sawEvent("message", "text", "pair:ok"));
  relay.reset();
  auto a = start("a", "controller", {"--pair-key", "account-key"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  EXPECT_EQ(a->count("prompt"), 0);
}

TEST_F(SessionProcessTest, OnlyThePairedControllersInputReachesTheHost) {
  auto host = start("host", "host");
  {
    auto relay = start("relay", "relay", {"--send-input", "1"});
    // The relay's events go nowhere; give it a second of trying.
    ASSERT_TRUE(relay->waitEvent("input-sent"));
    ASSERT_TRUE(relay->waitFor([&](const nlohmann::json&) { return relay->count("input-sent") >= 10; }));
  }
  auto a = start("a", "controller", {"--pins", "@host", "--send-input", "1"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  ASSERT_TRUE(host->waitEvent("input"));
  EXPECT_FALSE(host->sawEvent("input", "from", "ctlrelay0000"));
}

// A member joins the host's channel and never pairs (it guesses PINs
// instead): the one-to-one room is full, so the rightful controller waits for
// the seat. Once the member has sat there unpaired for the host's bound, the
// host has the server remove it, and it cannot take the seat back at once; the
// waiting controller gets in, and as the member's guesses paused only the
// member, it pairs with the PIN.
TEST_F(SessionProcessTest, MemberThatNeverPairsIsRemovedAndTheControllerGetsIn) {
  auto host = start("host", "host", {"--unpaired-seat-seconds", "8"});
  SignalPeer squatter(signal_, kChannel, "ctlsquatter00", kVhost);
  ASSERT_TRUE(squatter.open());
  ASSERT_EQ(squatter.join(orvan::test::signal_peer::kOneToOne)["payload"].value("joinStatus", ""), "JOINED");
  ASSERT_FALSE(squatter.next("READY").is_null());
  for (int i = 0; i < 10; ++i) {
    squatter.send("MESSAGE", {{"message", "pair:pin=00000" + std::to_string(i % 10) + "x,dev"}}, "controlled");
  }
  auto a = launch("a", "controller", {"--pins", "@host"});
  EXPECT_TRUE(a->waitEvent("status", "text", "这台设备正在被另一台设备远程控制,等它让出连接…"));

  const nlohmann::json order = squatter.next("FORCE_LEAVE", kGenerousMs);
  ASSERT_FALSE(order.is_null()) << "the member was not removed";
  EXPECT_EQ(order.value("from", "x"), "");
  EXPECT_EQ(squatter.ws().waitForClose().code, 4403);
  SignalPeer again(signal_, kChannel, "ctlsquatter00", kVhost);
  ASSERT_TRUE(again.open());
  again.send("JOIN", nlohmann::json::object(), "", orvan::test::signal_peer::kOneToOne);
  EXPECT_EQ(again.next("ERROR")["payload"].value("code", ""), "forbidden");

  EXPECT_TRUE(a->waitEvent("status", "text", "已授权"));
  EXPECT_EQ(a->count("alert"), 0);
}

// The signaling server is gone for a while and the paired controller never
// comes back from it: the host's grant ended with its connection, so a new
// controller is not told "pair:busy".
TEST_F(SessionProcessTest, NewControllerPairsAfterAnOutageTheOldOneNeverCameBackFrom) {
  auto host = start("host", "host");
  auto a = start("a", "controller", {"--pins", "@host"});
  ASSERT_TRUE(a->waitEvent("status", "text", "已授权"));
  signal_.stop();
  a.reset();
  ASSERT_TRUE(signal_.restart()) << signal_.startError();
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] { return signal_.listRooms().body.find("\"userId\":\"controlled\"") != std::string::npos; },
      std::chrono::milliseconds(kGenerousMs)))
      << "the host did not come back";
  auto b = start("b", "controller", {"--pins", "@host"});
  EXPECT_TRUE(b->waitEvent("status", "text", "已授权"));
  EXPECT_FALSE(b->sawEvent("alert", "title", "设备正被其他控制端使用"));
}

}  // namespace

// A file each way between the paired processes, over the engines' data
// channel: what arrives hashes the same as what was sent.
TEST_F(SessionProcessTest, FilesTravelBothWaysAndArriveIntact) {
  std::string toHost(4 << 20, '\0');
  std::string toController(3 << 20, '\0');
  uint32_t x = 12345;
  for (std::string* data : {&toHost, &toController}) {
    for (char& c : *data) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
  }
  const std::string hostDir = dir_.file("host-received");
  const std::string controllerDir = dir_.file("controller-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(controllerDir.c_str(), 0700), 0);
  auto host = start("host", "host",
                    {"--receive-dir", hostDir, "--send-file", dir_.write("from host.bin", toController)});
  auto a = start("a", "controller",
                 {"--pins", "@host", "--receive-dir", controllerDir, "--send-file", dir_.write("from-a.bin", toHost)});
  const auto delivered = [](const nlohmann::json& e) {
    return e.value("event", "") == "transfer-finished" && e.value("text", "") == "发送完成,对方已收到";
  };
  ASSERT_TRUE(a->waitFor(delivered, 60000));
  ASSERT_TRUE(host->waitFor(delivered, 60000));
  ASSERT_TRUE(host->waitEvent("file-received", "path", hostDir + "/from-a.bin"));
  ASSERT_TRUE(a->waitEvent("file-received", "path", controllerDir + "/from host.bin"));
  EXPECT_EQ(orvan::wire::Sha256Hex(ReadFile(hostDir + "/from-a.bin")), orvan::wire::Sha256Hex(toHost));
  EXPECT_EQ(orvan::wire::Sha256Hex(ReadFile(controllerDir + "/from host.bin")), orvan::wire::Sha256Hex(toController));
}

namespace {

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Bytes of the files under `path`, partial ones included.
uint64_t FolderBytes(const std::string& path) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  }
  return bytes;
}

bool SendingStatus(const nlohmann::json& e) {
  return e.value("event", "") == "status" && e.value("text", "").rfind("发送中 ", 0) == 0;
}

bool Finished(const nlohmann::json& e, const std::string& text) {
  return e.value("event", "") == "transfer-finished" && e.value("text", "") == text;
}

}  // namespace

// A controller that goes away in the middle of a send (it quits, or dies with
// its engine): the host keeps the partial file, and the next controller's
// send of the same file in the same channel continues from it.
struct CutOff {
  const char* name;
  bool crash;
};

void PrintTo(const CutOff& cutOff, std::ostream* out) { *out << cutOff.name; }

class SendCutOffTest : public SessionProcessTest, public ::testing::WithParamInterface<CutOff> {};

TEST_P(SendCutOffTest, ResumesFromTheHostsPartialFile) {
  std::string data(96 << 20, '\0');
  uint32_t x = 777;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string hostDir = dir_.file("host-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  const std::string source = dir_.write("big.bin", data);
  auto host = start("host", "host", {"--receive-dir", hostDir});
  auto a = start("a", "controller", {"--pins", "@host", "--send-file", source});
  // Cut once the host holds some of it: on a quiet machine the whole file
  // crosses in under half a second, before the sender's first progress
  // report, which the cut once waited for.
  constexpr uint64_t kUnderWay = 1 << 20;
  ASSERT_TRUE(orvan::test::WaitUntil([&] { return FolderBytes(hostDir) >= kUnderWay; }, std::chrono::seconds(30)));
  if (GetParam().crash) {
    a->kill();
  } else {
    a.reset();  // quits: leaves the channel in the middle of the send
  }
  ASSERT_TRUE(host->waitFor([](const nlohmann::json& e) {
    return e.value("text", "").rfind("传输中断:已收 ", 0) == 0;
  }));
  auto b = start("b", "controller", {"--pins", "@host", "--send-file", source});
  ASSERT_TRUE(host->waitEvent("file-received", "path", hostDir + "/big.bin"));
  EXPECT_EQ(orvan::wire::Sha256Hex(ReadFile(hostDir + "/big.bin")), orvan::wire::Sha256Hex(data));
  // The second offer was answered with what the first one left.
  const std::string log = ReadFile(dir_.file("host.log"));
  const size_t second = log.find("[filexfer] recv begin", log.find("[filexfer] recv SUSPENDED"));
  ASSERT_NE(second, std::string::npos) << log;
  const size_t offset = log.find(" offset=", second);
  ASSERT_NE(offset, std::string::npos);
  EXPECT_GT(std::stoull(log.substr(offset + 8)), 0u) << log.substr(second, 300);
  // And the new controller sent only the rest.
  const std::string sent = ReadFile(dir_.file("b.log"));
  const size_t from = sent.find(" from=", sent.find("[filexfer] send begin name=big.bin"));
  ASSERT_NE(from, std::string::npos) << sent;
  EXPECT_GT(std::stoull(sent.substr(from + 6)), 0u) << sent.substr(from, 100);
}

INSTANTIATE_TEST_SUITE_P(ControllerGone, SendCutOffTest,
                         ::testing::Values(CutOff{"quits", false}, CutOff{"is_killed", true}),
                         [](const ::testing::TestParamInfo<CutOff>& info) { return std::string(info.param.name); });

// A GiB each way at once, hashed on disk on both sides (ctest -L session_large:
// it takes tens of seconds).
TEST_F(SessionProcessTest, GibibyteFilesTravelBothWaysAndArriveIntact) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::string toHost = dir_.file("to-host.bin");
  const std::string toController = dir_.file("to-controller.bin");
  ASSERT_TRUE(orvan::test::WritePatternFile(toHost, kGiB, 0x9e3779b97f4a7c15));
  ASSERT_TRUE(orvan::test::WritePatternFile(toController, kGiB, 0xc2b2ae3d27d4eb4f));
  const std::string hostDir = dir_.file("host-received");
  const std::string controllerDir = dir_.file("controller-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(controllerDir.c_str(), 0700), 0);
  auto host = start("host", "host", {"--receive-dir", hostDir, "--send-file", toController});
  auto a = start("a", "controller", {"--pins", "@host", "--receive-dir", controllerDir, "--send-file", toHost});
  const auto delivered = [](const nlohmann::json& e) { return Finished(e, "发送完成,对方已收到"); };
  // A loaded machine slows the transfer down (writing the files above alone
  // can take minutes beside other disk work), so no time limit for the whole:
  // the transfer fails when neither side took a byte for 60 s. Every 10 s the
  // bytes each side holds.
  const auto start = std::chrono::steady_clock::now();
  auto lastGrowth = start;
  uint64_t held = 0;
  const auto waitWhileItMoves = [&](Peer& peer) {
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      if (peer.waitFor(delivered, 10000)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now - asked < std::chrono::seconds(9)) {
        ADD_FAILURE() << "the peer's output ended before its file was delivered";
        return false;
      }
      const uint64_t host = FolderBytes(hostDir);
      const uint64_t controller = FolderBytes(controllerDir);
      std::printf("after %d s: the host holds %llu bytes, the controller %llu\n",
                  static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                  static_cast<unsigned long long>(host), static_cast<unsigned long long>(controller));
      std::fflush(stdout);
      if (host + controller != held) {
        held = host + controller;
        lastGrowth = now;
      } else if (now - lastGrowth >= std::chrono::seconds(60)) {
        ADD_FAILURE() << "the transfer stalled: no byte arrived for 60 s";
        return false;
      }
    }
  };
  ASSERT_TRUE(waitWhileItMoves(*a));
  ASSERT_TRUE(waitWhileItMoves(*host));
  ASSERT_TRUE(host->waitEvent("file-received", "path", hostDir + "/to-host.bin"));
  ASSERT_TRUE(a->waitEvent("file-received", "path", controllerDir + "/to-controller.bin"));
  const std::string sent = orvan::test::FileSha256(toHost);
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(orvan::test::FileSha256(hostDir + "/to-host.bin"), sent);
  const std::string back = orvan::test::FileSha256(toController);
  ASSERT_EQ(back.size(), 64u);
  EXPECT_EQ(orvan::test::FileSha256(controllerDir + "/to-controller.bin"), back);
}

// The receive folder on a 4 MiB tmpfs of the test's own: an offer of 16 MiB
// is refused before anything is written, and the sender says why.
TEST_F(SessionProcessTest, AFileLargerThanTheFreeSpaceIsRefusedAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the receive folder is a small tmpfs in a mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::string hostDir = dir_.file("host-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", hostDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{hostDir};
  ASSERT_TRUE(orvan::test::WritePatternFile(dir_.file("large.bin"), 16 << 20, 5));
  auto host = start("host", "host", {"--receive-dir", hostDir});
  auto a = start("a", "controller", {"--pins", "@host", "--send-file", dir_.file("large.bin")});
  EXPECT_TRUE(a->waitFor([](const nlohmann::json& e) { return Finished(e, "对端拒收文件(no-space)"); }));
  EXPECT_TRUE(host->waitEvent("status", "text", "磁盘空间不足,已拒收"));
  EXPECT_EQ(FolderEntries(hostDir), std::vector<std::string>{});
}

// The file being sent shrinks under the sender: the send is aborted, and the
// receiver drops what it had.
TEST_F(SessionProcessTest, AFileThatShrinksWhileSentIsAbortedAndLeavesNothingOnTheReceiver) {
  const std::string hostDir = dir_.file("host-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  const std::string source = dir_.file("shrinking.bin");
  ASSERT_TRUE(orvan::test::WritePatternFile(source, 256 << 20, 11));
  auto host = start("host", "host", {"--receive-dir", hostDir});
  auto a = start("a", "controller", {"--pins", "@host", "--send-file", source});
  ASSERT_TRUE(a->waitFor(SendingStatus));
  ASSERT_EQ(::truncate(source.c_str(), 0), 0);
  EXPECT_TRUE(a->waitFor([](const nlohmann::json& e) { return Finished(e, "发送已中止"); }));
  EXPECT_TRUE(host->waitFor([](const nlohmann::json& e) { return Finished(e, "接收已中止"); }));
  EXPECT_EQ(FolderEntries(hostDir), std::vector<std::string>{});
}

// An offer naming a path lands under its last part in the receive folder,
// nowhere above it.
TEST_F(SessionProcessTest, AnOfferedPathLandsUnderItsLastPartInTheReceiveFolder) {
  const std::string hostDir = dir_.file("up/received");
  ASSERT_TRUE(std::filesystem::create_directories(hostDir));
  const std::string data(64 << 10, 'k');
  auto host = start("host", "host", {"--receive-dir", hostDir});
  auto a = start("a", "controller", {"--pins", "@host", "--send-file", dir_.write("plain.bin", data), "--send-as",
                                     "../../x"});
  ASSERT_TRUE(a->waitFor([](const nlohmann::json& e) { return Finished(e, "发送完成,对方已收到"); }));
  ASSERT_TRUE(host->waitEvent("file-received", "path", hostDir + "/x"));
  EXPECT_EQ(ReadFile(hostDir + "/x"), data);
  EXPECT_EQ(FolderEntries(hostDir), std::vector<std::string>{"x"});
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("up/x")));
}

namespace {

// A files-only session ended, and with it its connection.
bool FilesOnlyEnded(const nlohmann::json& e) {
  return e.value("event", "") == "files-only-ended" && !e.value("in-channel", true);
}

}  // namespace

// The home window's files-only session: the host takes the file only from a
// device of its own account, and either way the session ends with the answer
// and leaves the channel.
TEST_F(SessionProcessTest, FilesOnlySessionDeliversOnlyToTheSameAccount) {
  const std::string hostDir = dir_.file("host-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  const std::string data(3 << 19, 'f');  // 1536 KiB
  const std::string source = dir_.write("only.bin", data);
  auto host = start("host", "host", {"--pair-key", "account-key", "--receive-dir", hostDir});
  const struct {
    const char* name;
    const char* key;
    const char* ending;
  } cases[] = {
      {"b", "another-account-key", "对方拒绝了传文件:它登录的不是同一个账号"},
      {"a", "account-key", "对端已确认接收:对端收到 1536 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second click while the first connects is turned away.
    auto controller =
        launch(c.name, "controller", {"--pair-key", c.key, "--files-only", source, "--files-only-again", "1"});
    ASSERT_TRUE(controller->waitFor(FilesOnlyEnded));
    EXPECT_TRUE(controller->sawEvent("status", "text", c.ending));
    EXPECT_EQ(controller->count("files-only-refused"), 1);
    EXPECT_TRUE(controller->sawEvent("status", "text", "正在连接中,请等当前连接结束后再传文件"));
    EXPECT_EQ(controller->count("prompt"), 0);
    EXPECT_FALSE(controller->sawEvent("status", "text", "已授权"));
  }
  ASSERT_TRUE(host->waitEvent("file-received", "path", hostDir + "/only.bin"));
  EXPECT_EQ(orvan::wire::Sha256Hex(ReadFile(hostDir + "/only.bin")), orvan::wire::Sha256Hex(data));
  EXPECT_EQ(FolderEntries(hostDir), std::vector<std::string>{"only.bin"});
  EXPECT_TRUE(host->sawEvent("status", "text", "同账号的设备已连接,只传文件"));
  EXPECT_EQ(host->count("file-received"), 1);
}

// Without the account's pairing key a files-only send does not start (the host
// could only refuse it).
TEST_F(SessionProcessTest, FilesOnlySessionWithoutAnAccountKeyDoesNotStart) {
  auto a = launch("a", "controller", {"--files-only", dir_.write("only.bin", "x")});
  ASSERT_TRUE(a->waitEvent("files-only-refused"));
  EXPECT_TRUE(a->sawEvent("status", "text", "没有取到账号凭据,不能传文件。请确认已登录"));
}

// Receiving switched off ("允许接收文件"): the offer is refused before anything
// is written, and the files-only sender ends with the reason.
TEST_F(SessionProcessTest, ReceivingSwitchedOffRefusesTheFileAndLeavesNothing) {
  const std::string hostDir = dir_.file("host-received");
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0700), 0);
  const std::string source = dir_.write("unwanted.bin", std::string(256 << 10, 'u'));
  auto host = start("host", "host",
                    {"--pair-key", "account-key", "--receive-dir", hostDir, "--allow-receive", "0"});
  auto a = launch("a", "controller", {"--pair-key", "account-key", "--files-only", source});
  ASSERT_TRUE(a->waitFor(FilesOnlyEnded));
  EXPECT_TRUE(a->sawEvent("status", "text", "对端拒收文件(disabled)"));
  EXPECT_TRUE(host->waitEvent("status", "text", "没有允许接收文件,已拒收对端发来的文件"));
  EXPECT_EQ(FolderEntries(hostDir), std::vector<std::string>{});
  EXPECT_NE(ReadFile(dir_.file("host.log")).find("[filexfer] allow receive -> 0"), std::string::npos);
}
