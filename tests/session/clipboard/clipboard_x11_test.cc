// Clipboard sync between two X servers (Xvfb), a controller's and a host's,
// each with its own selection owner, connected in-process through the
// session's message path. Programs on either display copy and paste with
// xclip, as a person's programs would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "session/clipboard/clip_message.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/controller/main_queue_scheduler.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "wire/percent_encoding.h"

namespace kestov {
namespace {

using orvan::test::RunCommand;
using orvan::test::ShellQuote;

const std::string kControllerId = "ctl0123456789abwxyz";
const std::string kHostId = "controlled";

// Waits while pumping the main queue, where both sides' work runs.
template <typename Pred>
bool PumpUntil(Pred done, double seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    orvan::MainQueue::runPending();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  orvan::MainQueue::runPending();
  return done();
}

// One side of the session: its X server, its selection owner, its sync.
struct Side {
  std::unique_ptr<orvan::test::XvfbDisplay> x;
  std::unique_ptr<ClipboardSync> sync;
  std::unique_ptr<X11Clipboard> backend;
  std::vector<std::string> sent;   // control messages, in order
  std::vector<std::string> log;
  size_t textEvents = 0;           // engine clipboard events (controller)
};

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&controller_, &host_}) {
      side->x = std::make_unique<orvan::test::XvfbDisplay>(320, 240);
      ASSERT_TRUE(side->x->ok()) << side->x->error();
    }
    build(controller_, SessionRole::kController, host_, kControllerId, kHostId);
    build(host_, SessionRole::kHost, controller_, kHostId, kControllerId);
    controller_.sync->start();
    host_.sync->start();
    ASSERT_TRUE(PumpUntil([&] { return controller_.sync->peerLazy() && host_.sync->peerLazy(); }));
  }

  void TearDown() override {
    for (Side* side : {&controller_, &host_}) {
      if (side->sync) side->sync->setBackend(nullptr);
      side->backend.reset();
      side->sync.reset();
    }
    orvan::MainQueue::runPending();
    // No clipboard content in any log line.
    for (Side* side : {&controller_, &host_}) {
      for (const std::string& line : side->log) {
        for (const std::string& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  void build(Side& side, SessionRole role, Side& other, const std::string& self, const std::string& peer) {
    ClipboardSync::Hooks hooks;
    hooks.peer = [peer] { return peer; };
    hooks.send = [this, &side, &other, self](const std::string& text) {
      side.sent.push_back(text);
      orvan::MainQueue::post([&other, self, text] {
        if (other.sync) other.sync->handleMessage(self, text);
      });
      return 0;
    };
    if (role == SessionRole::kController) {
      hooks.sendTextEvent = [&side, &other, self](const std::string& text) {
        ++side.textEvents;
        orvan::MainQueue::post([&other, self, text] {
          if (other.sync) other.sync->writeRemoteText(self, text);
        });
        return true;
      };
    }
    hooks.log = [&side](const std::string& line) { side.log.push_back(line); };
    hooks.tempRoot = temp_.path();
    side.sync = std::make_unique<ClipboardSync>(role, scheduler_, std::move(hooks));
    std::string error;
    side.backend = X11Clipboard::Open(side.x->name(), [](std::function<void()> task) { orvan::MainQueue::post(task); },
                                      side.sync->backendEvents(), &error);
    ASSERT_NE(side.backend, nullptr) << error;
    side.sync->setBackend(side.backend.get());
  }

  // A program on `side`'s display copies `bytes` as `target`.
  void copy(Side& side, const std::string& target, const std::string& bytes) {
    const std::string file = temp_.file("copy-" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << bytes;
    std::string out;
    ASSERT_EQ(RunCommand("DISPLAY=" + side.x->name() + " xclip -selection clipboard -t " + ShellQuote(target) + " -i " +
                             ShellQuote(file) + " >/dev/null 2>&1",
                         out),
              0);
  }

  // A program on `side`'s display pastes `target`; nothing when it got none.
  std::optional<std::string> paste(Side& side, const std::string& target) {
    const std::string command =
        "DISPLAY=" + side.x->name() + " timeout 20 xclip -selection clipboard -o -t " + ShellQuote(target) + " 2>/dev/null";
    auto result = std::async(std::launch::async, [command] {
      std::string out;
      const int rc = RunCommand(command, out);
      return rc == 0 ? std::optional<std::string>(out) : std::nullopt;
    });
    PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
    return result.get();
  }

  // Pastes until `expected` comes out (the copy travels meanwhile).
  bool pastesAs(Side& side, const std::string& target, const std::string& expected) {
    return PumpUntil([&] { return paste(side, target) == expected; }, 10);
  }

  // Until `side`'s clipboard offers `target` (asking for the list of
  // targets fetches nothing).
  bool offers(Side& side, const std::string& target) {
    return PumpUntil([&] { return paste(side, "TARGETS").value_or("").find(target) != std::string::npos; });
  }

  static bool logged(const Side& side, const std::string& part) {
    for (const std::string& line : side.log) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static size_t count(const Side& side, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& text : side.sent) n += text.rfind(prefix, 0) == 0;
    return n;
  }

  static std::string RandomBytes(size_t size, const std::string& head = {}) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes = head;
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random()));
    return bytes;
  }

  orvan::test::TempDir temp_;
  MainQueueScheduler scheduler_;
  Side controller_;
  Side host_;
  int copies_ = 0;
  std::vector<std::string> secrets_;
};

TEST_F(ClipboardX11Test, TextCopiedOnOneSideIsPastedOnTheOtherAndNotEchoed) {
  const std::string fromHost = "Grüße aus dem Host, 你好 🙂";
  const std::string fromController = "Ответ контроллера — ¡sí!";
  secrets_ = {"Host", "Grüße", "Ответ"};

  copy(host_, "UTF8_STRING", fromHost);
  ASSERT_TRUE(pastesAs(controller_, "UTF8_STRING", fromHost));
  EXPECT_EQ(count(host_, "clip:text="), 1u);
  // The controller's programs can ask for plain UTF-8 too.
  EXPECT_EQ(paste(controller_, "text/plain;charset=utf-8"), fromHost);

  copy(controller_, "UTF8_STRING", fromController);
  ASSERT_TRUE(pastesAs(host_, "UTF8_STRING", fromController));
  EXPECT_EQ(controller_.textEvents, 1u);
  // What each side received went onto its clipboard, not back to the peer.
  PumpUntil([] { return false; }, 0.5);
  EXPECT_EQ(count(host_, "clip:text="), 1u);
  EXPECT_EQ(controller_.textEvents, 1u);

  // The same text copied again is announced once; other text, then the
  // first again, both.
  copy(host_, "UTF8_STRING", "eins");
  ASSERT_TRUE(pastesAs(controller_, "UTF8_STRING", "eins"));
  copy(host_, "UTF8_STRING", "eins");
  copy(host_, "UTF8_STRING", "zwei");
  ASSERT_TRUE(pastesAs(controller_, "UTF8_STRING", "zwei"));
  EXPECT_EQ(count(host_, "clip:text="), 3u);
  copy(host_, "UTF8_STRING", "eins");
  ASSERT_TRUE(pastesAs(controller_, "UTF8_STRING", "eins"));
  EXPECT_EQ(count(host_, "clip:text="), 4u);
}

TEST_F(ClipboardX11Test, ImageIsFetchedOnlyWhenPastedAndComesWhole) {
  // Larger than one X request both ways: xclip hands it over incrementally,
  // and so do we.
  const std::string png = RandomBytes(2 * 1024 * 1024, "\x89PNG\r\n\x1a\n");
  copy(controller_, "image/png", png);
  ASSERT_TRUE(offers(host_, "image/png"));
  EXPECT_EQ(count(controller_, "clip:offer="), 1u);
  EXPECT_EQ(controller_.sync->bytesServed(), 0u);

  EXPECT_EQ(paste(host_, "image/png"), png);
  EXPECT_EQ(count(host_, "clip:get="), 1u);
  EXPECT_EQ(controller_.sync->bytesServed(), png.size());
  // A second paste of the same offer is answered from what already came.
  EXPECT_EQ(paste(host_, "image/png"), png);
  EXPECT_EQ(count(host_, "clip:get="), 1u);
}

TEST_F(ClipboardX11Test, LazyOfferThatIsNeverPastedTransfersNothing) {
  const std::string png = RandomBytes(200 * 1024, "\x89PNG\r\n\x1a\n");
  copy(controller_, "image/png", png);
  ASSERT_TRUE(offers(host_, "image/png"));
  // The host's clipboard now offers the image, yet nobody pastes it; the
  // host's user copies something else.
  copy(host_, "UTF8_STRING", "something else");
  ASSERT_TRUE(pastesAs(controller_, "UTF8_STRING", "something else"));
  EXPECT_EQ(count(host_, "clip:get="), 0u);
  EXPECT_EQ(count(controller_, "clip:data="), 0u);
  EXPECT_EQ(controller_.sync->bytesServed(), 0u);
  EXPECT_EQ(host_.sync->bytesFetched(), 0u);
}

TEST_F(ClipboardX11Test, ImageCopiedOverBeforeThePasteIsGone) {
  const std::string png = RandomBytes(1000, "\x89PNG\r\n\x1a\n");
  copy(controller_, "image/png", png);
  ASSERT_TRUE(offers(host_, "image/png"));
  // The controller's user copies something that is not offered (an image
  // target only a program knows), so the host keeps the stale offer.
  copy(controller_, "application/x-private", "x");
  ASSERT_TRUE(PumpUntil([&] { return logged(controller_, "不是文字/图片/文件"); }));
  EXPECT_EQ(paste(host_, "image/png"), std::nullopt);
  EXPECT_EQ(count(controller_, "clip:gone="), 1u);
}

TEST_F(ClipboardX11Test, CopiedFilesArrivePrivatelyWhenPasted) {
  const std::string one = RandomBytes(100 * 1024);
  const std::string two = "zwei\n";
  const std::string folder = temp_.file("source");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/eins.bin", std::ios::binary) << one;
  std::ofstream(folder + "/zwei mit leer.txt", std::ios::binary) << two;
  copy(controller_, "text/uri-list",
       "file://" + folder + "/eins.bin\r\nfile://" + folder + "/zwei%20mit%20leer.txt\r\nfile://" + folder + "\r\n");
  ASSERT_TRUE(offers(host_, "text/uri-list"));
  EXPECT_EQ(host_.sync->bytesFetched(), 0u);

  const std::optional<std::string> uris = paste(host_, "text/uri-list");
  ASSERT_TRUE(uris);
  std::vector<std::string> paths;
  for (size_t start = 0; start < uris->size();) {
    const size_t end = uris->find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string uri = uris->substr(start, end - start);
    ASSERT_EQ(uri.rfind("file:///", 0), 0u) << uri;
    const std::string path = orvan::wire::PercentDecode(uri.substr(7), false);
    paths.push_back(path);
    start = end + 2;
  }
  ASSERT_EQ(paths.size(), 2u);  // the folder was skipped
  EXPECT_EQ(paths[0].substr(paths[0].rfind('/') + 1), "eins.bin");
  EXPECT_EQ(paths[1].substr(paths[1].rfind('/') + 1), "zwei mit leer.txt");
  std::ifstream first(paths[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), one);
  std::ifstream second(paths[1], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), two);
  // Private to this user, and not runnable.
  for (const std::string& path : paths) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string parent = path.substr(0, path.rfind('/'));
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(count(host_, "clip:get="), 2u);
  // A file manager's own format names the same files.
  const std::optional<std::string> gnome = paste(host_, "x-special/gnome-copied-files");
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->rfind("copy\nfile:///", 0), 0u);
  EXPECT_EQ(count(host_, "clip:get="), 2u);
}

TEST_F(ClipboardX11Test, NothingFromAnyoneButThePeer) {
  host_.sync->handleMessage("intruder", EncodeClipText("from elsewhere"));
  host_.sync->writeRemoteText("intruder", "from elsewhere");
  controller_.sync->handleMessage("intruder", EncodeClipImageOffer(9));
  PumpUntil([] { return false; }, 0.3);
  EXPECT_NE(paste(host_, "UTF8_STRING"), std::optional<std::string>("from elsewhere"));
  EXPECT_EQ(paste(controller_, "image/png"), std::nullopt);
}

}  // namespace
}  // namespace kestov
