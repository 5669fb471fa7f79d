// The clipboard sync's rules between a controller and a host whose
// clipboards are stand-ins (what was put on them, what a paste got), the
// messages handed over by the test, time on a manual clock.
#include "session/clipboard/clipboard_sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "support/temp_dir.h"
#include "wire/percent_encoding.h"

namespace kestov {
namespace {

const std::string kControllerId = "ctl0123456789abwxyz";
const std::string kHostId = "controlled";

class FakeClipboard : public IClipboardBackend {
 public:
  void setText(std::string utf8) override {
    text = std::move(utf8);
    lazyOffer.reset();
  }
  void setLazy(uint64_t offerId, std::vector<std::string> offered) override {
    lazyOffer = offerId;
    targets = std::move(offered);
    text.reset();
  }
  void answer(uint64_t requestId, std::optional<std::string> data) override { answers[requestId] = std::move(data); }

  std::optional<std::string> text;
  std::optional<uint64_t> lazyOffer;
  std::vector<std::string> targets;
  std::map<uint64_t, std::optional<std::string>> answers;
};

struct Message {
  std::string from;
  std::string to;
  std::string text;
  bool textEvent = false;  // the engine's clipboard event, not a control message
};

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = make(SessionRole::kController, kControllerId, kHostId, controllerClipboard_, controllerLog_);
    host_ = make(SessionRole::kHost, kHostId, kControllerId, hostClipboard_, hostLog_);
    controller_->start();
    host_->start();
    deliver();
    ASSERT_TRUE(controller_->peerLazy());
    ASSERT_TRUE(host_->peerLazy());
  }

  std::unique_ptr<ClipboardSync> make(SessionRole role, const std::string& self, const std::string& peer,
                                      FakeClipboard& clipboard, std::vector<std::string>& log) {
    ClipboardSync::Hooks hooks;
    hooks.peer = [this, role, peer] { return (role == SessionRole::kController ? controllerPaired_ : hostPaired_) ? peer : ""; };
    hooks.send = [this, self, peer](const std::string& text) {
      if (sendBufferFull_) return 105;
      wire_.push_back({self, peer, text});
      return 0;
    };
    if (role == SessionRole::kController) {
      hooks.sendTextEvent = [this, self, peer](const std::string& text) {
        wire_.push_back({self, peer, text, true});
        return true;
      };
      hooks.active = [this] { return controllerActive_; };
    }
    hooks.status = [&log](const std::string& text) { log.push_back("status: " + text); };
    hooks.log = [&log](const std::string& line) { log.push_back(line); };
    hooks.tempRoot = temp_.path();
    auto sync = std::make_unique<ClipboardSync>(role, scheduler_, std::move(hooks));
    sync->setBackend(&clipboard);
    return sync;
  }

  // Hands every message on to its receiver, until none is left; the texts.
  std::vector<std::string> deliver() {
    std::vector<std::string> seen;
    while (!wire_.empty()) {
      Message message = wire_.front();
      wire_.pop_front();
      seen.push_back(message.text);
      ClipboardSync& to = message.to == kHostId ? *host_ : *controller_;
      if (message.textEvent) {
        to.writeRemoteText(message.from, message.text);
      } else {
        to.handleMessage(message.from, message.text);
      }
    }
    return seen;
  }

  static LocalClipContent Text(uint64_t change, const std::string& text) {
    LocalClipContent content;
    content.change = change;
    content.targets = {"TARGETS", "UTF8_STRING"};
    content.text = text;
    return content;
  }
  static LocalClipContent Png(uint64_t change, const std::string& png) {
    LocalClipContent content;
    content.change = change;
    content.targets = {"TARGETS", "image/png"};
    content.png = png;
    return content;
  }

  testing::FakeScheduler scheduler_;
  orvan::test::TempDir temp_;
  FakeClipboard controllerClipboard_;
  FakeClipboard hostClipboard_;
  std::vector<std::string> controllerLog_;
  std::vector<std::string> hostLog_;
  std::deque<Message> wire_;
  bool controllerPaired_ = true;
  bool hostPaired_ = true;
  bool controllerActive_ = true;
  // The engine refuses every send for now (its answer when its buffer is full).
  bool sendBufferFull_ = false;
  std::unique_ptr<ClipboardSync> controller_;
  std::unique_ptr<ClipboardSync> host_;
};

TEST_F(ClipboardSyncTest, TextFromThePeerIsNeverSentBack) {
  controller_->onLocalChanged(Text(1, "hin"));
  deliver();
  EXPECT_EQ(hostClipboard_.text, "hin");
  // A program on the host copies it again (a clipboard manager does): it came
  // from the controller and does not go back.
  host_->onLocalChanged(Text(7, "hin"));
  EXPECT_TRUE(deliver().empty());
}

TEST_F(ClipboardSyncTest, InactiveControllerWindowLeavesTheClipboardAlone) {
  controllerActive_ = false;
  host_->onLocalChanged(Text(1, "vom Host"));
  deliver();
  EXPECT_FALSE(controllerClipboard_.text);
  controller_->onLocalChanged(Text(2, "copied elsewhere"));
  EXPECT_TRUE(deliver().empty());
  // Back in this window, what was copied meanwhile goes over.
  controllerActive_ = true;
  controller_->windowActivated();
  deliver();
  EXPECT_EQ(hostClipboard_.text, "copied elsewhere");
}

TEST_F(ClipboardSyncTest, NothingGoesOutWithoutAPeer) {
  hostPaired_ = false;
  host_->onLocalChanged(Text(1, "secret"));
  host_->onLocalChanged(Png(2, "png"));
  EXPECT_TRUE(deliver().empty());
  controllerPaired_ = false;
  controller_->onLocalChanged(Text(3, "secret"));
  EXPECT_TRUE(deliver().empty());
}

TEST_F(ClipboardSyncTest, PeerBytesThatDoNotFitTheRequestAreRefused) {
  const ClipItemKey key{1, 0};
  const struct {
    const char* why;
    std::vector<std::string> pieces;
    bool answered;  // the paste is answered (with nothing) at once
  } cases[] = {
      {"a piece out of order", {EncodeClipData(key, 4, 8, "5678")}, true},
      {"the size changes", {EncodeClipData(key, 0, 8, "1234"), EncodeClipData(key, 4, 9, "5678")}, true},
      {"an item nobody asked for", {EncodeClipData({1, 5}, 0, 4, "1234")}, false},
      {"an earlier offer's item", {EncodeClipData({0, 0}, 0, 4, "1234")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();  // a fresh pair of sides for each case
    // The controller offers an image; a program on the host pastes it.
    controller_->onLocalChanged(Png(1, "12345678"));
    deliver();
    ASSERT_TRUE(hostClipboard_.lazyOffer);
    host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "image/png");
    ASSERT_EQ(wire_.size(), 1u);
    EXPECT_EQ(wire_.front().text, "clip:get=1.0");
    wire_.clear();  // the controller never answers; the test does
    for (const std::string& piece : c.pieces) host_->handleMessage(kControllerId, piece);
    EXPECT_EQ(hostClipboard_.answers.count(1), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_FALSE(hostClipboard_.answers[1]);
    }
    hostClipboard_.answers.clear();
  }
}

TEST_F(ClipboardSyncTest, OnlyThePeerMayAnswerAFetch) {
  controller_->onLocalChanged(Png(1, "1234"));
  deliver();
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "image/png");
  wire_.clear();
  host_->handleMessage("intruder", EncodeClipData({1, 0}, 0, 4, "evil"));
  EXPECT_TRUE(hostClipboard_.answers.empty());
  host_->handleMessage(kControllerId, EncodeClipData({1, 0}, 0, 4, "1234"));
  EXPECT_EQ(hostClipboard_.answers[1], "1234");
}

TEST_F(ClipboardSyncTest, APasteThatWaitsTooLongGetsNothingAndTheNextOneTheData) {
  controller_->onLocalChanged(Png(1, "1234"));
  deliver();
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "image/png");
  wire_.clear();  // the controller is slow to answer
  scheduler_.advance(kLazyPasteWaitSeconds + 0.1);
  ASSERT_EQ(hostClipboard_.answers.count(1), 1u);
  EXPECT_FALSE(hostClipboard_.answers[1]);
  host_->handleMessage(kControllerId, EncodeClipData({1, 0}, 0, 4, "1234"));
  EXPECT_EQ(hostLog_.back(), "status: 已从对方取到,请再粘贴一次");
  // The next paste is answered at once, without asking again.
  host_->onPasteRequested(2, *hostClipboard_.lazyOffer, "image/png");
  EXPECT_EQ(hostClipboard_.answers[2], "1234");
  EXPECT_TRUE(wire_.empty());
}

TEST_F(ClipboardSyncTest, PastesStillWaitingWhenThePairingEndsGetNothing) {
  controller_->onLocalChanged(Png(1, "1234"));
  deliver();
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "image/png");
  host_->stop();
  ASSERT_EQ(hostClipboard_.answers.count(1), 1u);
  EXPECT_FALSE(hostClipboard_.answers[1]);
}

TEST_F(ClipboardSyncTest, GoneItemsAndUnknownKeysAreAnsweredGone) {
  const std::string folder = temp_.path() + "/src";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/a.txt") << "a";
  LocalClipContent files;
  files.change = 1;
  files.targets = {"text/uri-list"};
  files.fileUris = {"file://" + folder + "/a.txt"};
  controller_->onLocalChanged(files);
  deliver();
  std::remove((folder + "/a.txt").c_str());
  wire_.clear();
  const std::vector<std::string> asks = {"clip:get=1.0", "clip:get=1.7", "clip:get=9.0"};
  for (const std::string& ask : asks) controller_->handleMessage(kHostId, ask);
  EXPECT_EQ(wire_.size(), 3u);
  for (const Message& message : wire_) EXPECT_EQ(message.text.rfind("clip:gone=", 0), 0u) << message.text;
}

// A peer that keeps asking while our send buffer is full must not make us
// hold another copy of the item per ask, nor more than one offer's worth of
// items in all.
TEST_F(ClipboardSyncTest, AsksPilingUpBehindAFullSendBufferHoldBoundedMemory) {
  const std::string png(100 * 1024, 'p');
  controller_->onLocalChanged(Png(1, png));
  deliver();
  sendBufferFull_ = true;
  for (int ask = 0; ask < 200; ++ask) controller_->handleMessage(kHostId, "clip:get=1.0");
  sendBufferFull_ = false;
  scheduler_.advance(1);
  EXPECT_EQ(controller_->bytesServed(), png.size());

  // Three files of one offer, more than a peer ever takes in at once.
  const size_t fileBytes = 22u << 20;
  LocalClipContent files;
  files.change = 2;
  files.targets = {"text/uri-list"};
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    files.fileUris.push_back("file://" + temp_.write(name, std::string(fileBytes, name[0])));
  }
  controller_->onLocalChanged(files);
  deliver();
  const uint64_t before = controller_->bytesServed();
  sendBufferFull_ = true;
  for (const char* ask : {"clip:get=2.0", "clip:get=2.1", "clip:get=2.2"}) controller_->handleMessage(kHostId, ask);
  sendBufferFull_ = false;
  scheduler_.advance(1);
  EXPECT_EQ(controller_->bytesServed() - before, 2 * fileBytes);
}

// A copied file that someone replaces with a fifo before the peer asks for it
// is gone; reading it must not hang the session until a writer comes.
TEST_F(ClipboardSyncTest, ACopiedFileSwappedForAFifoIsAnsweredGone) {
  const std::string path = temp_.write("shared.txt", "x");
  LocalClipContent files;
  files.change = 1;
  files.targets = {"text/uri-list"};
  files.fileUris = {"file://" + path};
  controller_->onLocalChanged(files);
  deliver();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto served = std::async(std::launch::async, [this] { controller_->handleMessage(kHostId, "clip:get=1.0"); });
  const bool answered = served.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!answered) {
    // Let the stuck reader go, so that the test can end.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  served.wait();
  EXPECT_TRUE(answered);
  ASSERT_FALSE(wire_.empty());
  EXPECT_EQ(wire_.back().text, "clip:gone=1.0");
}

// Linux file names are bytes: one in Latin-1 is offered, fetched and saved
// under the very same bytes.
TEST_F(ClipboardSyncTest, AFileNameThatIsNotUtf8ArrivesWithItsOwnBytes) {
  const std::string name = "caf\xe9.txt";
  LocalClipContent files;
  files.change = 1;
  files.targets = {"text/uri-list"};
  temp_.write(name, "menu");
  files.fileUris = {"file://" + temp_.path() + "/" + orvan::wire::PercentEncode(name)};
  controller_->onLocalChanged(files);
  deliver();
  ASSERT_TRUE(hostClipboard_.lazyOffer);
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "text/uri-list");
  deliver();
  ASSERT_TRUE(hostClipboard_.answers[1]);
  const std::string& uris = *hostClipboard_.answers[1];
  const std::string uri = uris.substr(0, uris.find("\r\n"));
  const std::string path = orvan::wire::PercentDecode(uri.substr(std::string("file://").size()), false);
  ASSERT_GE(path.size(), name.size() + 1);
  EXPECT_EQ(path.substr(path.size() - name.size() - 1), "/" + name);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "menu");
}

TEST_F(ClipboardSyncTest, FilesWithTheSameNameLandSideBySideInAPrivateFolder) {
  // An offer the controller makes by hand: names a peer chose.
  controller_.reset();
  host_->handleMessage(kControllerId, EncodeClipFilesOffer(3, {{"same.txt", 1}, {"same.txt", 1}}));
  ASSERT_TRUE(hostClipboard_.lazyOffer);
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "text/uri-list");
  host_->handleMessage(kControllerId, EncodeClipData({3, 0}, 0, 1, "A"));
  host_->handleMessage(kControllerId, EncodeClipData({3, 1}, 0, 1, "B"));
  ASSERT_TRUE(hostClipboard_.answers[1]);
  const std::string uris = *hostClipboard_.answers[1];
  const std::string root = "file://" + temp_.path() + "/KestovVexi-clip-";
  size_t lines = 0;
  for (size_t start = 0; start < uris.size(); start = uris.find("\r\n", start) + 2, ++lines) {
    EXPECT_EQ(uris.compare(start, root.size(), root), 0) << uris;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(uris.find("/same.txt\r\n"), std::string::npos) << uris;
  EXPECT_NE(uris.find("/2-same.txt\r\n"), std::string::npos) << uris;
}

TEST_F(ClipboardSyncTest, TwoFilesWithTheSameLongestNameAreBothSaved) {
  controller_.reset();
  // 255 bytes, the longest name a folder holds; "é" so that a cut must not split a character.
  const std::string name = std::string(248, 'n') + "\xc3\xa9n.txt";
  ASSERT_EQ(name.size(), 255u);
  host_->handleMessage(kControllerId, EncodeClipFilesOffer(5, {{name, 1}, {name, 1}}));
  ASSERT_TRUE(hostClipboard_.lazyOffer);
  host_->onPasteRequested(1, *hostClipboard_.lazyOffer, "text/uri-list");
  host_->handleMessage(kControllerId, EncodeClipData({5, 0}, 0, 1, "A"));
  host_->handleMessage(kControllerId, EncodeClipData({5, 1}, 0, 1, "B"));
  ASSERT_TRUE(hostClipboard_.answers[1]);
  std::vector<std::string> contents;
  const std::string& uris = *hostClipboard_.answers[1];
  for (size_t start = 0; start < uris.size(); start = uris.find("\r\n", start) + 2) {
    const std::string uri = uris.substr(start, uris.find("\r\n", start) - start);
    const std::string path = orvan::wire::PercentDecode(uri.substr(std::string("file://").size()), false);
    std::ifstream in(path);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_TRUE(IsValidUtf8(path)) << path;
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ClipboardSyncTest, FetchedFilesOlderThanADayAreSweptWhenTheNextOfferComes) {
  const std::string base = temp_.path() + "/KestovVexi-clip-" + std::to_string(::getuid());
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  for (const char* name : {"/old", "/fresh"}) ASSERT_EQ(::mkdir((base + name).c_str(), 0700), 0);
  std::ofstream(base + "/old/a.txt") << "a";
  const timeval twoDaysAgo[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimes((base + "/old").c_str(), twoDaysAgo), 0);
  host_->handleMessage(kControllerId, EncodeClipImageOffer(4));
  struct stat info {};
  EXPECT_NE(::stat((base + "/old").c_str(), &info), 0);
  EXPECT_EQ(::stat((base + "/fresh").c_str(), &info), 0);
}

TEST_F(ClipboardSyncTest, TheHostKeepsWhatWasCopiedBeforeTheControllerCame) {
  host_->stop();
  host_->onLocalChanged(Text(5, "before"));
  host_->start();
  deliver();
  host_->handleMessage(kControllerId, "clip:hello=1");
  deliver();
  EXPECT_FALSE(controllerClipboard_.text);
  host_->onLocalChanged(Text(6, "after"));
  deliver();
  EXPECT_EQ(controllerClipboard_.text, "after");
}

}  // namespace
}  // namespace kestov
