// Two sessions' transfers linked in one process: the sender's worker on its
// own thread, the control texts and data chunks carried by a link the test
// can congest, cut or hold, everything else pumped on the test's thread.
#include "session/files/file_transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_scheduler.h"
#include "file_test_support.h"
#include "session/files/file_message.h"
#include "session/files/files_only_session.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;
using testing::FakeScheduler;
using testing::PatternBytes;
using testing::RecordingTransferView;

constexpr char kHost[] = "controlled";
constexpr char kController[] = "ctl0123456789abab";

// What crosses between the two sides, and what the test does to it.
class Wire : public IFileSendLink {
 public:
  struct Item {
    bool data;
    std::string to;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  int sendData(const std::vector<uint8_t>& chunk, const std::string& peer) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++chunks_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holdAtChunk_ == 0 || chunks_ < holdAtChunk_; });
    if (fullEvery_ != 0 && ++calls_ % fullEvery_ == 0) return kSendBufferFull;
    // The engine refuses a message above the peer's max-message-size.
    if (maxChunk_ != 0 && chunk.size() > maxChunk_) return kSendTooLarge;
    largest_ = std::max(largest_, chunk.size());
    if (dropChunks_ > 0) {
      --dropChunks_;
      if (dropChunks_ == 0) closedOnce_ = true;
      return kSendOk;  // lost in flight with the data channel
    }
    if (closedOnce_) {
      closedOnce_ = false;
      return kSendNoChannel;
    }
    bytesSent_ += chunk.size();
    queue_.push_back({true, peer, {}, chunk});
    return kSendOk;
  }
  int sendControl(const std::string& peer, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({false, peer, text, {}});
    return kSendOk;
  }
  bool inChannel() const override { return true; }

  // From the main thread: the session's own control sends.
  void control(const std::string& peer, const std::string& text) { sendControl(peer, text); }
  std::deque<Item> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(queue_, {});
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  void congestEvery(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    fullEvery_ = n;
  }
  // The data channel drops `n` chunks then reports itself closed once.
  void loseChunks(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropChunks_ = n;
  }
  void limitChunks(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxChunk_ = bytes;
    largest_ = 0;
  }
  size_t largestChunk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_;
  }
  void holdAt(uint64_t chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAtChunk_ = chunk;
    changed_.notify_all();
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_ >= holdAtChunk_;
  }
  uint64_t bytesSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesSent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  uint64_t chunks_ = 0;
  uint64_t holdAtChunk_ = 0;
  int fullEvery_ = 0;
  uint64_t calls_ = 0;
  int dropChunks_ = 0;
  bool closedOnce_ = false;
  uint64_t bytesSent_ = 0;
  size_t maxChunk_ = 0;  // 0: any size
  size_t largest_ = 0;
};

// The main thread's queue of reports from the worker.
class PostQueue {
 public:
  FileSender::Post poster() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  bool runPending() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return !tasks.empty();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class Side : public IFileSession {
 public:
  Side(std::string self, std::string peer, Wire& wire, FakeScheduler& scheduler, PostQueue& posts,
       std::function<std::optional<uint64_t>(int)> freeSpace = [](int) { return std::nullopt; })
      : self_(std::move(self)),
        peer_(std::move(peer)),
        wire_(wire),
        transfer(*this, wire, scheduler, view, [](const std::string& l) { if (getenv("FILES_TEST_LOG")) fprintf(stderr, "%s\n", l.c_str()); }, posts.poster(), [this] { return folder.path(); },
                 std::move(freeSpace), FileSendTimings{1, 1, 0.5}) {}

  bool inChannel() const override { return joined; }
  std::string peerUserId() const override { return peer_; }
  bool peerMayExchangeFiles() const override { return paired; }
  std::string channelId() const override { return "123456789"; }
  void sendFileReply(const std::string& to, const std::string& text) override { wire_.control(to, text); }

  const std::string& self() const { return self_; }
  bool joined = true;
  bool paired = true;
  TempDir folder;
  RecordingTransferView view;

 private:
  std::string self_;
  std::string peer_;
  Wire& wire_;

 public:
  FileTransfer transfer;
};

class FileTransferTest : public ::testing::Test {
 protected:
  FileTransferTest()
      : controller_(kController, kHost, wire_, scheduler_, posts_),
        host_(kHost, kController, wire_, scheduler_, posts_, [this](int) { return hostFree_; }) {}

  // Delivers what crossed, as the engine would, until `done` or 20 s; without
  // `runPosts` the workers' reports stay queued for the main thread.
  bool pumpUntil(const std::function<bool()>& done, bool runPosts = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (runPosts) posts_.runPending();
      for (auto& item : wire_.take()) {
        Side& to = item.to == kHost ? host_ : controller_;
        const std::string from = item.to == kHost ? kController : kHost;
        if (!item.data && holdAcks_ && item.text.rfind("file:ack=", 0) == 0) {
          heldAcks_.push_back(std::move(item));
          continue;
        }
        if (item.data) {
          to.transfer.onData(from, item.bytes);
        } else {
          to.transfer.onFileMessage(from, item.text);
        }
      }
      if (runPosts) posts_.runPending();
      scheduler_.advance(0);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  bool acked(Side& side, const std::string& text = "发送完成,对方已收到") {
    for (const auto& f : side.view.finished) {
      if (f.text == text) return true;
    }
    return false;
  }

  Wire wire_;
  FakeScheduler scheduler_;
  PostQueue posts_;
  std::optional<uint64_t> hostFree_;
  // Acks are kept back while set; releaseHeldAcks puts them back on the wire.
  bool holdAcks_ = false;
  std::vector<Wire::Item> heldAcks_;
  void releaseHeldAcks() {
    holdAcks_ = false;
    for (const auto& item : std::exchange(heldAcks_, {})) wire_.control(item.to, item.text);
  }
  Side controller_;
  Side host_;
};

TEST_F(FileTransferTest, AFileArrivesWholeThroughACongestedChannel) {
  const auto bytes = PatternBytes(1 << 20, 7);
  const std::string source = controller_.folder.write("send.bin", std::string(bytes.begin(), bytes.end()));
  wire_.congestEvery(3);
  ASSERT_TRUE(controller_.transfer.canStartFileSend());
  controller_.transfer.startSendFile(source);
  EXPECT_FALSE(controller_.transfer.canStartFileSend());
  EXPECT_EQ(controller_.view.statuses.back(), "已有文件正在发送");
  ASSERT_TRUE(pumpUntil([&] { return acked(controller_); }));
  EXPECT_EQ(ReadFile(host_.folder.file("send.bin")), ReadFile(source));
  EXPECT_EQ(wire_.bytesSent(), bytes.size());
  EXPECT_FALSE(controller_.transfer.awaitingAck());
  EXPECT_TRUE(controller_.transfer.canStartFileSend());
}

TEST_F(FileTransferTest, ChunksShrinkToWhatThePeersMaxMessageSizeTakes) {
  // (largest payload the peer's limit leaves room for, largest chunk that
  // crosses): RFC 8841's default of 65,536 bytes (also what a peer that
  // announces none gets) has no room for a 64 KiB chunk and its type byte; a
  // peer that takes 16 KiB or 20,000 bytes gets halved chunks that fit.
  for (const auto& [limit, largest] : {std::pair<size_t, size_t>{0, kFileChunkBytes},
                                       {kFileChunkBytes - 1, kFileSmallChunkBytes},
                                       {16383, 8192},
                                       {19999, 16384}}) {
    wire_.limitChunks(limit);
    const auto bytes = PatternBytes(5 * kFileChunkBytes + 1000, static_cast<uint8_t>(limit));
    const std::string name = "limit" + std::to_string(limit) + ".bin";
    const std::string source = controller_.folder.write(name, std::string(bytes.begin(), bytes.end()));
    const uint64_t before = wire_.bytesSent();
    controller_.transfer.startSendFile(source);
    ASSERT_TRUE(pumpUntil([&] { return acked(controller_) && controller_.transfer.canStartFileSend(); }));
    EXPECT_EQ(ReadFile(host_.folder.file(name)), ReadFile(source)) << limit;
    EXPECT_EQ(wire_.bytesSent() - before, bytes.size()) << limit;
    EXPECT_EQ(wire_.largestChunk(), largest) << limit;
    controller_.view.finished.clear();
  }
}

// The receiver answers the last bytes at once; its ack can come before the
// sender's main thread has handled its own worker's report of the end (that
// report waits its turn there). The ack still counts for the file.
TEST_F(FileTransferTest, AnAckBeforeTheSendersOwnReportOfTheEndCounts) {
  const std::string source = controller_.folder.write("early.txt", "acked before its end was heard");
  holdAcks_ = true;
  controller_.transfer.startSendFile(source);
  ASSERT_TRUE(pumpUntil([&] { return !heldAcks_.empty() && !controller_.transfer.sending(); }, false));
  releaseHeldAcks();
  ASSERT_TRUE(pumpUntil([&] { return wire_.queued() == 0; }, false));
  EXPECT_FALSE(controller_.transfer.canStartFileSend());
  posts_.runPending();
  EXPECT_TRUE(acked(controller_));
  EXPECT_FALSE(controller_.transfer.awaitingAck());
  EXPECT_TRUE(controller_.transfer.canStartFileSend());
  EXPECT_EQ(ReadFile(host_.folder.file("early.txt")), "acked before its end was heard");
}

TEST_F(FileTransferTest, BothDirectionsWork) {
  const std::string source = host_.folder.write("from-host.txt", "hello controller");
  host_.transfer.startSendFile(source);
  ASSERT_TRUE(pumpUntil([&] { return acked(host_); }));
  EXPECT_EQ(ReadFile(controller_.folder.file("from-host.txt")), "hello controller");
}

TEST_F(FileTransferTest, ALostDataChannelIsResynchronisedWithTheReceiversCount) {
  const auto bytes = PatternBytes(40 * 32768, 3);
  const std::string source = controller_.folder.write("resync.bin", std::string(bytes.begin(), bytes.end()));
  wire_.holdAt(10);
  controller_.transfer.startSendFile(source);
  ASSERT_TRUE(pumpUntil([&] { return host_.transfer.receiving() && wire_.held(); }));
  wire_.loseChunks(3);
  wire_.holdAt(0);
  ASSERT_TRUE(pumpUntil([&] { return acked(controller_); }));
  EXPECT_EQ(ReadFile(host_.folder.file("resync.bin")), ReadFile(source));
}

TEST_F(FileTransferTest, ACutConnectionResumesFromThePartialFileWhenThePeerIsBack) {
  const auto bytes = PatternBytes(64 * 32768, 5);
  const std::string source = controller_.folder.write("resume.bin", std::string(bytes.begin(), bytes.end()));
  wire_.holdAt(20);
  controller_.transfer.startSendFile(source);
  // The chunks before the held one reach the host before the cut, so it
  // holds a partial file to resume from.
  ASSERT_TRUE(pumpUntil([&] { return host_.transfer.receiving() && wire_.held() && wire_.queued() == 0; }));
  controller_.transfer.onConnectionLost();
  host_.transfer.onConnectionLost();
  wire_.holdAt(0);
  // The sender is done before its last status reaches the view.
  ASSERT_TRUE(pumpUntil([&] {
    return !controller_.transfer.sending() && !controller_.view.statuses.empty() &&
           controller_.view.statuses.back().find("连接中断,已发") != std::string::npos;
  }));
  wire_.take();  // what was in flight went with the connection
  const uint64_t before = wire_.bytesSent();
  EXPECT_GT(before, 0u);

  controller_.transfer.onPeerReady();
  ASSERT_TRUE(pumpUntil([&] { return acked(controller_); }));
  EXPECT_EQ(ReadFile(host_.folder.file("resume.bin")), ReadFile(source));
  // The second run sent only what the receiver did not hold.
  EXPECT_LT(wire_.bytesSent(), before + bytes.size());
}

TEST_F(FileTransferTest, ARejectedOfferSendsNothingMore) {
  hostFree_ = 1 << 20;
  const std::string source = controller_.folder.write("big.bin", std::string(1 << 16, 'x'));
  controller_.transfer.startSendFile(source);
  ASSERT_TRUE(pumpUntil([&] { return acked(controller_, "对端拒收文件(no-space)"); }));
  ASSERT_TRUE(pumpUntil([&] { return !controller_.transfer.sending(); }));
  EXPECT_EQ(wire_.bytesSent(), 0u);
  EXPECT_EQ(controller_.view.statuses.back(), "对端拒收文件(no-space)");
}

TEST_F(FileTransferTest, FileMessagesFromAnyoneButThePeerAreIgnored) {
  host_.transfer.onFileMessage("intruder", "file:begin=3,resume|x.txt");
  EXPECT_FALSE(host_.transfer.receiving());
  EXPECT_TRUE(wire_.take().empty());
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

TEST_F(FileTransferTest, ASendStoppedByTeardownIsNotResumedLater) {
  const auto bytes = PatternBytes(64 * 32768, 9);
  const std::string source = controller_.folder.write("gone.bin", std::string(bytes.begin(), bytes.end()));
  wire_.holdAt(5);
  controller_.transfer.startSendFile(source);
  ASSERT_TRUE(pumpUntil([&] { return host_.transfer.receiving() && wire_.held(); }));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wire_.holdAt(0);
  });
  controller_.transfer.teardown();  // waits for the worker
  release.join();
  EXPECT_FALSE(controller_.transfer.sending());
  pumpUntil([] { return true; });
  controller_.transfer.onPeerReady();
  pumpUntil([] { return true; });
  EXPECT_FALSE(controller_.transfer.sending());
  EXPECT_TRUE(controller_.transfer.canStartFileSend());
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

TEST_F(FileTransferTest, ASendStartsOnlyInTheChannelWithAPairedPeerAndNoAckAwaited) {
  const std::string source = controller_.folder.write("a.txt", "abc");
  const struct {
    bool joined;
    bool paired;
    std::string refusal;
  } cases[] = {
      {false, true, "请先加入频道并连上对端"},
      {true, false, "尚未配对完成,不能发送文件"},
  };
  for (const auto& c : cases) {
    controller_.joined = c.joined;
    controller_.paired = c.paired;
    EXPECT_FALSE(controller_.transfer.canStartFileSend());
    EXPECT_EQ(controller_.view.statuses.back(), c.refusal);
  }
  controller_.joined = controller_.paired = true;
  // The receiver's ack is late: the next send waits 20 s for it, and the ack
  // that comes after still tells that the file arrived.
  holdAcks_ = true;
  controller_.transfer.startSendFile(source);
  // The sender awaits the ack once its last bytes left, which can be before
  // they reached the receiver: the receiver's (held) ack says they did.
  ASSERT_TRUE(pumpUntil([&] { return controller_.transfer.awaitingAck() && !heldAcks_.empty(); }));
  EXPECT_EQ(ReadFile(host_.folder.file("a.txt")), "abc");
  EXPECT_FALSE(controller_.transfer.canStartFileSend());
  EXPECT_EQ(controller_.view.statuses.back(), "已有文件正在发送");
  scheduler_.advance(19);
  EXPECT_FALSE(controller_.transfer.canStartFileSend());
  scheduler_.advance(1);
  EXPECT_TRUE(controller_.transfer.canStartFileSend());
  EXPECT_FALSE(acked(controller_));
  releaseHeldAcks();
  EXPECT_TRUE(pumpUntil([&] { return acked(controller_); }));
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

// The controller side of a files-only session: its connection is the test's.
class FilesOnlySessionTest : public FileTransferTest, public IFilesOnlySessionHost {
 protected:
  FilesOnlySessionTest() { controller_.transfer.setFilesOnlyOutcome(&session_); }
  void showStatus(const std::string& text) override { statuses_.push_back(text); }
  bool joinForFilesOnly(const std::string& device) override {
    joined_ = device;
    return true;
  }
  void endFilesOnlyConnection() override {
    ++endings_;
    controller_.transfer.onConnectionLost();
  }

  std::vector<std::string> statuses_;
  std::string joined_;
  int endings_ = 0;
  FilesOnlySession session_{scheduler_, *this, controller_.transfer, {}};
};

// Neither the connection nor the receiver's ack is waited for without end:
// 45 s for the pairing, then 20 s after the last byte for the ack, each
// counted from its own start.
TEST_F(FilesOnlySessionTest, EndsWhenThePairingOrTheAckDoesNotCome) {
  const std::string source = controller_.folder.write("only.txt", "one file");
  const struct {
    const char* name;
    double pairAfter;  // < 0: never paired
    double waited;     // from the start, or from the last byte once paired
    std::string ending;
  } cases[] = {
      {"no pairing", -1, FilesOnlySession::kConnectTimeoutSeconds, "连接超时,文件没有发出去。对方可能不在线"},
      {"no ack", 40, FilesOnlySession::kAckTimeoutSeconds, "文件已发完,对端没有回确认"},
  };
  holdAcks_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endings_ = 0;
    ASSERT_TRUE(session_.start("123456789", source));
    EXPECT_EQ(joined_, "123456789");
    EXPECT_EQ(statuses_.back(), "正在连接,准备发送 only.txt…");
    if (c.pairAfter >= 0) {
      scheduler_.advance(c.pairAfter);
      session_.paired();
      EXPECT_EQ(statuses_.back(), "正在发送 only.txt");
      EXPECT_TRUE(session_.path().empty());
      ASSERT_TRUE(pumpUntil([&] { return controller_.transfer.awaitingAck(); }));
    }
    scheduler_.advance(c.waited - 0.1);
    EXPECT_TRUE(session_.active());
    EXPECT_EQ(endings_, 0);
    scheduler_.advance(0.1);
    EXPECT_FALSE(session_.active());
    EXPECT_EQ(endings_, 1);
    EXPECT_EQ(statuses_.back(), c.ending);
    scheduler_.advance(60);  // nothing of it is left to fire
    EXPECT_EQ(endings_, 1);
  }
}

}  // namespace
}  // namespace kestov
