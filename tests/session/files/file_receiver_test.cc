// The receiver against a real folder: what lands there, what stays for a
// resume, what never appears.
#include "session/files/file_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "fake_scheduler.h"
#include "file_test_support.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;
using testing::FakeScheduler;
using testing::PatternBytes;
using testing::RecordingTransferView;

constexpr char kPeer[] = "ctl0123456789abab";
constexpr char kChannel[] = "123456789";

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FileReceiverTest : public ::testing::Test {
 protected:
  FileReceiverTest()
      : receiver_(scheduler_, view_, [this](const std::string& line) { lines_.push_back(line); },
                  [this](const std::string& to, const std::string& text) { replies_.push_back(to + " " + text); },
                  [this](int) { return freeSpace_; }) {}

  std::string begin(const std::string& params, const std::string& channel = kChannel) {
    return receiver_.begin(kPeer, params, folder_.path(), channel);
  }
  void feed(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, bytes.size());
    for (size_t at = from; at < to; at += 32768) {
      const size_t end = std::min(to, at + 32768);
      receiver_.data(kPeer, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + end));
    }
  }
  std::string partialPath(const std::string& name, const std::string& channel = kChannel) const {
    return folder_.file(PartialFileName(channel, name));
  }

  TempDir folder_;
  FakeScheduler scheduler_;
  RecordingTransferView view_;
  std::vector<std::string> lines_;
  std::vector<std::string> replies_;
  std::optional<uint64_t> freeSpace_;
  FileReceiver receiver_;
};

TEST_F(FileReceiverTest, AWholeFileLandsUnderItsNameWithNothingElseBeside) {
  const auto bytes = PatternBytes(100000);
  EXPECT_EQ(begin("100000,resume|report.pdf"), "file:resume=0");
  feed(bytes);
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=100000|ok");
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"report.pdf"});
  EXPECT_EQ(ReadFile(folder_.file("report.pdf")), AsText(bytes));
  ASSERT_EQ(view_.received.size(), 1u);
  EXPECT_EQ(view_.received[0], folder_.file("report.pdf"));
  char value[16];
  EXPECT_LT(::getxattr(folder_.file("report.pdf").c_str(), kPartialSizeAttribute, value, sizeof value), 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder_.file("report.pdf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileReceiverTest, PathsInNamesLandInsideTheFolderUnderTheirLastComponent) {
  for (const std::string name : {"../../x", "/tmp/y", "a/b/z"}) {
    const std::string expected = name.substr(name.find_last_of('/') + 1);
    EXPECT_EQ(begin("3,resume|" + name), "file:resume=0");
    receiver_.data(kPeer, {'a', 'b', 'c'});
    EXPECT_EQ(receiver_.end(kPeer), "file:ack=3|ok");
    EXPECT_EQ(ReadFile(folder_.file(expected)), "abc") << name;
  }
  EXPECT_EQ(Entries(folder_.path()), (std::set<std::string>{"x", "y", "z"}));
}

TEST_F(FileReceiverTest, ASymlinkUnderThePartialNameIsNotFollowed) {
  TempDir outside;
  const std::string target = outside.write("victim", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), partialPath("evil.txt").c_str()), 0);
  EXPECT_EQ(begin("3,resume|evil.txt"), "file:reject=open-failed");
  EXPECT_EQ(ReadFile(target), "keep me");
}

// In a folder others may write to, someone may lay a file of theirs (with a
// size tag that invites a resume) under the partial name: our bytes must not
// go into a file that user can read and change.
TEST_F(FileReceiverTest, APartialFileOfAnotherUserIsNotWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
  const std::string partial = partialPath("report.txt");
  const int file = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(file, 0);
  ReceiveFolder folder(folder_.path());
  ASSERT_TRUE(folder.writeSizeTag(PartialFileName(kChannel, "report.txt"), file, 5));
  ASSERT_EQ(::fchown(file, 65534, 65534), 0);
  ASSERT_EQ(::fchmod(file, 0666), 0);
  ::close(file);
  EXPECT_EQ(begin("5,resume|report.txt"), "file:reject=open-failed");
  feed({'s', 'e', 'c', 'r', 't'});
  EXPECT_EQ(ReadFile(partial), "");
}

TEST_F(FileReceiverTest, AnExistingNameGetsTheNextFreeNumberAndNoEntryIsReplaced) {
  folder_.write("report.pdf", "old");
  folder_.write("report (1).pdf", "old1");
  folder_.write("README", "old");
  TempDir outside;
  // A link under a candidate name is taken, never written through.
  ASSERT_EQ(::symlink(outside.write("t", "t").c_str(), folder_.file("report (2).pdf").c_str()), 0);
  for (const std::string name : {"report.pdf", "README"}) {
    begin("2,resume|" + name);
    receiver_.data(kPeer, {'o', 'k'});
    EXPECT_EQ(receiver_.end(kPeer), "file:ack=2|ok");
  }
  EXPECT_EQ(ReadFile(folder_.file("report (3).pdf")), "ok");
  EXPECT_EQ(ReadFile(folder_.file("README (1)")), "ok");
  EXPECT_EQ(ReadFile(folder_.file("report.pdf")), "old");
  EXPECT_EQ(ReadFile(outside.file("t")), "t");
}

TEST_F(FileReceiverTest, ASuspendedReceiveResumesFromItsPartialFile) {
  const auto bytes = PatternBytes(300000);
  begin("300000,resume|big.bin");
  feed(bytes, 0, 131072);
  receiver_.suspend();
  EXPECT_FALSE(receiver_.active());
  struct stat info {};
  ASSERT_EQ(::stat(partialPath("big.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 131072);
  EXPECT_EQ(view_.statuses.back(), "传输中断:已收 43%,等对端连回来续传");

  EXPECT_EQ(begin("300000,resume|big.bin"), "file:resume=131072");
  feed(bytes, 131072);
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=300000|ok");
  EXPECT_EQ(ReadFile(folder_.file("big.bin")), AsText(bytes));
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"big.bin"});
}

TEST_F(FileReceiverTest, APartialFileIsResumedOnlyForTheSameOfferInTheSameChannel) {
  const struct {
    std::string label;
    std::string offer;
    std::string channel;
  } cases[] = {
      {"another channel", "1000,resume|f.bin", "987654321"},
      {"another size", "2000,resume|f.bin", kChannel},
      {"not resumable", "1000|f.bin", kChannel},
  };
  for (const auto& c : cases) {
    TempDir folder;
    FileReceiver receiver(scheduler_, view_, nullptr, nullptr, [](int) { return std::nullopt; });
    receiver.begin(kPeer, "1000,resume|f.bin", folder.path(), kChannel);
    receiver.data(kPeer, std::vector<uint8_t>(400, 7));
    receiver.suspend();
    const std::string reply = receiver.begin(kPeer, c.offer, folder.path(), c.channel);
    EXPECT_TRUE(reply == "file:resume=0" || reply.empty()) << c.label << ": " << reply;
    receiver.suspend();
    // The old partial file was removed unless it belongs to another channel.
    const bool oldKept = ::access(folder.file(PartialFileName(kChannel, "f.bin")).c_str(), F_OK) == 0;
    struct stat info {};
    ::stat(folder.file(PartialFileName(kChannel, "f.bin")).c_str(), &info);
    if (c.channel != kChannel) {
      EXPECT_TRUE(oldKept && info.st_size == 400) << c.label;
    } else {
      EXPECT_TRUE(!oldKept || info.st_size == 0) << c.label;
    }
  }
}

TEST_F(FileReceiverTest, AMissingOrMalformedSizeTagStartsAgainFromZero) {
  folder_.write(PartialFileName(kChannel, "g.bin"), std::string(500, 'x'));
  EXPECT_EQ(begin("1000,resume|g.bin"), "file:resume=0");
  receiver_.suspend();
  const std::string partial = partialPath("g.bin");
  const uint32_t shortTag = 1000;
  ASSERT_EQ(::truncate(partial.c_str(), 500), 0);
  if (::setxattr(partial.c_str(), kPartialSizeAttribute, &shortTag, sizeof shortTag, 0) == 0) {
    EXPECT_EQ(begin("1000,resume|g.bin"), "file:resume=0");
  }
}

TEST_F(FileReceiverTest, AnAbortLeavesNothingBehind) {
  begin("100000,resume|gone.bin");
  feed(PatternBytes(50000));
  receiver_.abort(kPeer);
  EXPECT_TRUE(Entries(folder_.path()).empty());
  EXPECT_EQ(view_.statuses.back(), "接收中止");
}

TEST_F(FileReceiverTest, AnIncompleteOrOverlongReceiveIsDeletedAndAckedAsMismatch) {
  begin("1000,resume|short.bin");
  receiver_.data(kPeer, std::vector<uint8_t>(600, 1));
  EXPECT_EQ(receiver_.end(kPeer), "");  // waits for the tail
  scheduler_.advance(10);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0], std::string(kPeer) + " file:ack=600|size-mismatch");
  EXPECT_TRUE(Entries(folder_.path()).empty());

  begin("10,resume|long.bin");
  receiver_.data(kPeer, std::vector<uint8_t>(64, 2));
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=10|size-mismatch");
  EXPECT_TRUE(Entries(folder_.path()).empty());
}

TEST_F(FileReceiverTest, AnEndBeforeTheTailIsAnsweredAfterTheLastChunk) {
  const auto bytes = PatternBytes(10 * 32768);
  begin("327680,resume|tail.bin");
  feed(bytes, 0, 5 * 32768);
  EXPECT_EQ(receiver_.end(kPeer), "");
  scheduler_.advance(9);
  feed(bytes, 5 * 32768, 7 * 32768);
  scheduler_.advance(9);  // the first check saw progress and waits again
  EXPECT_TRUE(replies_.empty());
  feed(bytes, 7 * 32768);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0], std::string(kPeer) + " file:ack=327680|ok");
  EXPECT_EQ(ReadFile(folder_.file("tail.bin")), AsText(bytes));
  scheduler_.advance(30);
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(FileReceiverTest, AZeroByteFileIsAckedAtOnce) {
  EXPECT_EQ(begin("0,resume|empty.txt"), "file:resume=0");
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=0|ok");
  EXPECT_EQ(ReadFile(folder_.file("empty.txt")), "");
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"empty.txt"});
}

TEST_F(FileReceiverTest, AnOfferBeyondTheFreeSpaceIsRejectedBeforeAnythingIsWritten) {
  const uint64_t mib = 1 << 20;
  freeSpace_ = 100 * mib;
  EXPECT_EQ(begin(std::to_string(50 * mib) + ",resume|big.iso"), "file:reject=no-space");
  EXPECT_TRUE(Entries(folder_.path()).empty());
  EXPECT_EQ(view_.statuses.back(), "磁盘空间不足,已拒收");
  EXPECT_EQ(begin("18446744073709551615,resume|huge.iso"), "file:reject=no-space");
  EXPECT_EQ(begin(std::to_string(30 * mib) + ",resume|ok.iso"), "file:resume=0");
  // Unknown free space does not stop a receive.
  freeSpace_ = std::nullopt;
  EXPECT_EQ(begin(std::to_string(500 * mib) + ",resume|unknown.iso"), "file:resume=0");
}

TEST_F(FileReceiverTest, OnlyTheOfferingPeerAddsBytesEndsOrAborts) {
  begin("6,resume|mine.txt");
  receiver_.data("intruder", {'e', 'v', 'i', 'l', '!', '!'});
  receiver_.abort("intruder");
  EXPECT_EQ(receiver_.end("intruder"), "");
  EXPECT_TRUE(receiver_.active());
  receiver_.data(kPeer, {'g', 'o', 'o', 'd', '.', '.'});
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=6|ok");
  EXPECT_EQ(ReadFile(folder_.file("mine.txt")), "good..");
}

TEST_F(FileReceiverTest, MalformedOffersAndMissingFoldersAreRejected) {
  EXPECT_EQ(begin("abc,resume|x"), "file:reject=malformed");
  EXPECT_EQ(receiver_.begin(kPeer, "3,resume|x", folder_.file("missing"), kChannel), "file:reject=open-failed");
  EXPECT_TRUE(Entries(folder_.path()).empty());
}

// The folder is scanned off the main thread, at the first offer and then at
// most once an hour, not at every offer.
TEST_F(FileReceiverTest, StalePartialFilesOfOursAreSweptInTheBackgroundAtMostHourly) {
  begin("1000,resume|old.bin");
  scheduler_.runBackground();
  receiver_.data(kPeer, std::vector<uint8_t>(10, 1));
  receiver_.suspend();
  folder_.write(".KestovVexi-foreign.part", "not ours: no size tag");
  const std::string old = partialPath("old.bin");
  struct timespec times[2] = {{::time(nullptr) - 90000, 0}, {::time(nullptr) - 90000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, folder_.file(".KestovVexi-foreign.part").c_str(), times, 0), 0);
  begin("5,resume|new.bin");
  scheduler_.runBackground();
  EXPECT_EQ(::access(old.c_str(), F_OK), 0) << "scanned again within the hour";
  scheduler_.advance(FileReceiver::kStaleSweepSeconds);
  begin("5,resume|newer.bin");
  EXPECT_EQ(::access(old.c_str(), F_OK), 0) << "scanned on the main thread";
  scheduler_.runBackground();
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
  EXPECT_EQ(::access(folder_.file(".KestovVexi-foreign.part").c_str(), F_OK), 0);
}

size_t PartialCount(const std::string& folder) {
  size_t count = 0;
  for (const std::string& name : Entries(folder)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) ++count;
  }
  return count;
}

size_t OpenDescriptors() { return Entries("/proc/self/fd").size(); }

// Bytes are synced off the main thread as their windows fill, one sync at a
// time however fast windows fill, and again once a sync ran; a sync that runs
// after the receive ended (the file in place, dropped, or kept for a resume)
// changes nothing in the folder and holds its descriptor no longer than that.
TEST_F(FileReceiverTest, BackgroundSyncsGoOneAtATimeAndOutliveNoReceive) {
  constexpr size_t kWindow = 8 << 20;
  const auto bytes = PatternBytes(3 * kWindow + 1000, 4);
  const std::string size = std::to_string(bytes.size());
  const struct {
    std::string name;
    std::function<void()> stop;
    std::set<std::string> left;
  } cases[] = {
      {"placed.bin",
       [&] {
         EXPECT_EQ(receiver_.end(kPeer), "file:ack=" + size + "|ok");
         EXPECT_EQ(ReadFile(folder_.file("placed.bin")), AsText(bytes));
       },
       {"placed.bin"}},
      {"dropped.bin", [&] { receiver_.abort(kPeer); }, {}},
      {"kept.bin", [&] { receiver_.suspend(); }, {PartialFileName(kChannel, "kept.bin")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& entry : Entries(folder_.path())) ::unlink(folder_.file(entry).c_str());
    ASSERT_EQ(begin(size + ",resume|" + c.name), "file:resume=0");
    scheduler_.runBackground();  // the folder's scan for stale partial files
    feed(bytes, 0, 2 * kWindow);
    EXPECT_EQ(scheduler_.pendingBackground(), 1u);
    scheduler_.runBackground();
    feed(bytes, 2 * kWindow);
    EXPECT_EQ(scheduler_.pendingBackground(), 1u) << "no sync after the first one ran";
    const size_t open = OpenDescriptors();
    c.stop();
    EXPECT_EQ(OpenDescriptors(), open - 1);
    scheduler_.runBackground();
    EXPECT_EQ(OpenDescriptors(), open - 2);
    EXPECT_EQ(Entries(folder_.path()), c.left);
  }
}

// A paired peer offering file after file and ending none: empty files leave
// nothing, and of the others only the last few partial files stay for a
// resume.
TEST_F(FileReceiverTest, OffersThatNeverEndLeaveAtMostAFewPartialFiles) {
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(begin("0,resume|empty-" + std::to_string(i) + ".txt"), "file:resume=0");
  }
  receiver_.suspend();
  EXPECT_TRUE(Entries(folder_.path()).empty());

  for (int i = 0; i < 50; ++i) {
    begin("100,resume|some-" + std::to_string(i) + ".bin");
    receiver_.data(kPeer, std::vector<uint8_t>(7, 1));
  }
  receiver_.suspend();
  EXPECT_EQ(PartialCount(folder_.path()), FileReceiver::kMaxKeptPartials);
  // The last ones kept still resume, and a finished one leaves the rest.
  EXPECT_EQ(begin("100,resume|some-49.bin"), "file:resume=7");
  receiver_.data(kPeer, std::vector<uint8_t>(93, 2));
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=100|ok");
  EXPECT_EQ(PartialCount(folder_.path()), FileReceiver::kMaxKeptPartials - 1);
  EXPECT_EQ(begin("100,resume|some-0.bin"), "file:resume=0") << "the oldest went";

  // An empty file still arrives when its end comes.
  EXPECT_EQ(begin("0,resume|last.txt"), "file:resume=0");
  EXPECT_EQ(receiver_.end(kPeer), "file:ack=0|ok");
  EXPECT_EQ(ReadFile(folder_.file("last.txt")), "");
}

}  // namespace
}  // namespace kestov
