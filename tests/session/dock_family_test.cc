// The dock: family's rules: the JSON and its chunks, the controller's
// reassembly, .desktop entries and their Exec lines, and the host's answers
// over a recording backend.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/dock/desktop_entry.h"
#include "session/dock/dock_messages.h"
#include "session/dock/host_dock_responder.h"

namespace kestov {
namespace {

constexpr const char* kPeer = "ctlabcdef012345WXYZ";

TEST(DockMessagesTest, ChunksAreCutAtWholeCharacters) {
  struct Case {
    const char* what;
    std::string text;
    size_t units;
    std::vector<size_t> pieceBytes;
  } cases[] = {
      {"20,000 characters in three", std::string(20000, 'a'), 8000, {8000, 8000, 4000}},
      {"exactly one chunk", std::string(8000, 'a'), 8000, {8000}},
      {"empty", "", 8000, {}},
      // "e" + COMBINING ACUTE (2 bytes) cut after the "e": the mark goes along.
      {"a combining mark stays with its letter", "abe\xcc\x81z", 3, {5, 1}},
      // A character outside the BMP counts two units and is never split.
      {"surrogate pair", "a\xf0\x9f\x98\x80" "b", 2, {5, 1}},
      {"emoji with skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "x", 2, {8, 1}},
  };
  for (const Case& c : cases) {
    const auto pieces = SplitDockChunks(c.text, c.units);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.pieceBytes) << c.what;
    EXPECT_EQ(joined, c.text) << c.what;
  }
  const auto messages = ChunkMessages(kDockPartPrefix, "7", std::string(20000, 'a'));
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i].substr(0, 17), "dock:part=7," + std::to_string(i) + ",3:a");
}

TEST(DockMessagesTest, ReassemblyTakesOnlyChunksInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    std::optional<std::pair<long, std::string>> result;
  } cases[] = {
      {"in order", {"4,0,3:[1", "4,1,3:,2", "4,2,3:]"}, std::make_pair(4L, std::string("[1,2]"))},
      {"a gap spoils it", {"4,0,3:[1", "4,2,3:]"}, std::nullopt},
      {"another seq mid-way", {"4,0,2:[1", "5,1,2:]"}, std::nullopt},
      {"a new index 0 restarts", {"4,0,2:[9", "0,0,1:[]"}, std::make_pair(0L, std::string("[]"))},
      {"index out of range", {"4,3,3:x"}, std::nullopt},
      {"no count", {"4,0,0:x"}, std::nullopt},
      {"four fields", {"4,0,1,2:x"}, std::nullopt},
      {"not numbers", {"a,0,1:x"}, std::nullopt},
      {"no colon", {"4,0,1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    DockReassembly reassembly;
    std::optional<std::pair<long, std::string>> last;
    for (const auto& part : c.parts) {
      auto done = reassembly.add(part);
      if (done) last = done;
    }
    EXPECT_EQ(last, c.result) << c.what;
  }
}

TEST(DockMessagesTest, JsonRoundTripsAndRequestsParse) {
  std::vector<DockEntry> entries(3);
  entries[0] = {false, "Files", "/usr/share/applications/files.desktop", 0, true, "aWNvbg==", };
  entries[1].separator = true;
  entries[2] = {false, "编辑器", "/opt/ed.desktop", 2, false, ""};
  const std::string json = DockJson(entries);
  EXPECT_EQ(json, R"([{"i":"aWNvbg==","p":"/usr/share/applications/files.desktop","r":1,"t":"Files","x":0},{"s":1},{"p":"/opt/ed.desktop","t":"编辑器","x":2}])");
  auto parsed = ParseDockJson(json);
  ASSERT_TRUE(parsed);
  entries[1].x = 0;
  EXPECT_EQ(*parsed, entries);
  for (const char* bad : {"{}", R"([{"t":1,"p":"a","x":0}])", R"([{"p":"a","x":0}])", "[1]", "not json"}) {
    EXPECT_FALSE(ParseDockJson(bad)) << bad;
  }

  struct GetCase {
    const char* rest;
    const char* seq;
    bool full;
  } gets[] = {{"3", "3", false}, {"4,full", "4", true}, {"", "0", false}, {"x,full", "0", true}, {"5,fully", "5", false}};
  for (const GetCase& g : gets) {
    const DockRequest request = ParseDockGet(g.rest);
    EXPECT_EQ(request.seq, g.seq) << g.rest;
    EXPECT_EQ(request.full, g.full) << g.rest;
  }
  auto open = ParseDockOpen("3,/a,b.desktop");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->x, 3);
  EXPECT_EQ(open->path, "/a,b.desktop");
  EXPECT_FALSE(ParseDockOpen("3"));
  EXPECT_FALSE(ParseDockOpen("x,/a"));
  EXPECT_EQ(DockOpenMessage(2, "/p,q"), "dock:open=2,/p,q");
}

TEST(DesktopEntryTest, ExecIsSplitByItsOwnRulesWithFieldCodesDropped) {
  struct Case {
    const char* exec;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"gedit %U", std::vector<std::string>{"gedit"}},
      {"foo --name=%c -x %f", std::vector<std::string>{"foo", "--name=", "-x"}},
      {R"("/opt/My App/run" --title "a \"b\" \$HOME \\ c")",
       std::vector<std::string>{"/opt/My App/run", "--title", R"(a "b" $HOME \ c)"}},
      {"app 100%% sure", std::vector<std::string>{"app", "100%", "sure"}},
      {"sh -c 'rm -rf ~'", std::vector<std::string>{"sh", "-c", "'rm", "-rf", "~'"}},
      {R"(app "unterminated)", std::nullopt},
      {"   ", std::nullopt},
      {"%F", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitExec(c.exec), c.args) << c.exec;
}

TEST(DesktopEntryTest, OnlyApplicationsOfTheDesktopEntryGroupAreRead) {
  auto entry = ParseDesktopEntry(
      "# comment\n[Desktop Entry]\nType=Application\nName=Text\\sEditor\nName[de]=Texteditor\nExec=ed %F\n"
      "Icon=ed\nStartupWMClass=Ed\n[Desktop Action new]\nName=New\nExec=ed --new\n",
      "/x/ed.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Text Editor");
  EXPECT_EQ(entry->exec, "ed %F");
  EXPECT_EQ(entry->icon, "ed");
  EXPECT_EQ(entry->startupWmClass, "Ed");
  EXPECT_FALSE(ParseDesktopEntry("[Desktop Entry]\nType=Link\nName=a\nExec=b\n", "/l"));
  EXPECT_FALSE(ParseDesktopEntry("[Desktop Entry]\nType=Application\nName=a\n", "/l"));
}

struct DockRig {
  DockRig() {
    HostDockResponder::Backend backend;
    backend.read = [this](const std::set<std::string>& skip) {
      skips.push_back(skip);
      DockSnapshot s;
      if (unreadable) {
        s.error = "nodock";
        return s;
      }
      for (const auto& [path, running] : apps) {
        DockEntry e;
        e.title = path;
        e.path = path;
        e.x = static_cast<long>(s.entries.size());
        e.running = running;
        if (!skip.count(path)) e.iconBase64 = "aWNvbg==";
        s.entries.push_back(e);
        s.windows.push_back(running ? 77 : 0);
        s.commands.push_back({"run-" + path});
      }
      return s;
    };
    backend.activate = [this](unsigned long w) {
      actions.push_back("activate " + std::to_string(w));
      return true;
    };
    backend.launch = [this](const std::vector<std::string>& c) {
      actions.push_back("launch " + c[0]);
      return true;
    };
    backend.startWatch = [this] { ++watches; };
    HostDockResponder::Hooks hooks;
    hooks.fullAccessPeer = [this] { return peer; };
    hooks.send = [this](const std::string&, const std::string& text) { sent.push_back(text); };
    responder = std::make_unique<HostDockResponder>(std::move(backend), scheduler, std::move(hooks));
  }
  std::vector<std::string> take() {
    scheduler.runBackground();
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  bool unreadable = false;
  std::string peer = kPeer;
  std::map<std::string, bool> apps = {{"/a.desktop", true}, {"/b.desktop", false}};
  testing::FakeScheduler scheduler;
  std::vector<std::set<std::string>> skips;
  std::vector<std::string> sent, actions;
  int watches = 0;
  std::unique_ptr<HostDockResponder> responder;
};

TEST(HostDockResponderTest, IconsTravelOncePushesAreDebouncedAndOnlyChangesAreSent) {
  DockRig rig;
  rig.responder->handleMessage("ctlother", "dock:get=1");
  EXPECT_TRUE(rig.take().empty());
  rig.responder->handleMessage(kPeer, "dock:get=1,full");
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("dock:part=1,0,1:[", 0), 0u);
  EXPECT_NE(sent[0].find("aWNvbg=="), std::string::npos);
  EXPECT_EQ(rig.watches, 1);
  // The second request skips the icons already sent.
  rig.responder->handleMessage(kPeer, "dock:get=2");
  sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("aWNvbg=="), std::string::npos);
  EXPECT_EQ(rig.skips.back(), (std::set<std::string>{"/a.desktop", "/b.desktop"}));

  // Three changes within half a second: one push, none when nothing changed.
  for (int i = 0; i < 3; ++i) {
    rig.responder->onAppsChanged();
    rig.scheduler.advance(0.2);
  }
  EXPECT_TRUE(rig.take().empty());
  rig.scheduler.advance(HostDockResponder::kPushDelaySeconds);
  EXPECT_TRUE(rig.take().empty());
  rig.apps["/c.desktop"] = true;
  rig.responder->onAppsChanged();
  rig.scheduler.advance(HostDockResponder::kPushDelaySeconds);
  sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("dock:part=0,0,1:", 0), 0u);
  EXPECT_NE(sent[0].find("/c.desktop"), std::string::npos);
  EXPECT_EQ(rig.watches, 1);
}

TEST(HostDockResponderTest, OpensOnlyWhatTheControllerWasShown) {
  DockRig rig;
  rig.responder->handleMessage(kPeer, "dock:get=1");
  rig.take();
  struct Case {
    const char* message;
    const char* reply;
    const char* action;
  } cases[] = {
      {"dock:open=0,/a.desktop", "dock:ok", "activate 77"},
      {"dock:open=1,/b.desktop", "dock:ok", "launch run-/b.desktop"},
      {"dock:open=5,/b.desktop", "dock:ok", "launch run-/b.desktop"},  // moved: found by path
      {"dock:open=0,/usr/bin/xterm", "dock:err=0,gone", nullptr},
      {"dock:open=0,", "dock:err=0,gone", nullptr},
  };
  for (const Case& c : cases) {
    rig.actions.clear();
    rig.responder->handleMessage(kPeer, c.message);
    EXPECT_EQ(rig.take(), std::vector<std::string>{c.reply}) << c.message;
    EXPECT_EQ(rig.actions, c.action ? std::vector<std::string>{c.action} : std::vector<std::string>{}) << c.message;
  }
  rig.responder->handleMessage(kPeer, "dock:open=nocomma");
  EXPECT_TRUE(rig.take().empty());
}

TEST(HostDockResponderTest, AnUnreadableDisplayAnswersRequestsWithNodockAndPushesNothing) {
  DockRig rig;
  rig.unreadable = true;
  rig.responder->handleMessage(kPeer, "dock:get=3,full");
  EXPECT_EQ(rig.take(), std::vector<std::string>{"dock:err=3,nodock"});
  rig.responder->onAppsChanged();
  rig.scheduler.advance(HostDockResponder::kPushDelaySeconds);
  EXPECT_TRUE(rig.take().empty());
}

}  // namespace
}  // namespace kestov
