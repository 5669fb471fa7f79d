// The ime: family's rules: the list's limits, the host's answers, the
// controller's list, menu and switch, and the controller's own switch key
// turned into "ime:next". Over a recording double of the input sources.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "session/ime/host_input_source_responder.h"
#include "session/ime/input_source_list.h"
#include "session/ime/local_switch_key_watch.h"
#include "session/ime/remote_input_sources.h"

namespace kestov {
namespace {

constexpr const char* kPeer = "ctlabcdef012345WXYZ";

// Sources as a list in memory; selecting moves the mark.
class RecordingSources : public IInputSources {
 public:
  explicit RecordingSources(std::vector<InputSourceEntry> entries) : entries_(std::move(entries)) {}
  std::vector<InputSourceEntry> list() override { return entries_; }
  bool selectSourceId(const std::string& id) override {
    selected.push_back(id);
    bool found = false;
    for (auto& entry : entries_) found = found || entry.id == id;
    if (!found) return false;
    for (auto& entry : entries_) entry.cur = entry.id == id;
    return true;
  }
  void selectNext() override {
    const std::string next = NextSourceId(entries_);
    if (!next.empty()) selectSourceId(next);
  }
  void setChangeHandler(std::function<void()>) override {}
  std::vector<std::string> selected;

 private:
  std::vector<InputSourceEntry> entries_;
};

std::vector<InputSourceEntry> UsDe(int current) {
  return {{"xkb:1:us", "English (US)", current == 0}, {"xkb:2:de", "German", current == 1}};
}

TEST(InputSourceListTest, RoundTripsAndRefusesWhatIsMalformedOrTooLarge) {
  const std::string message = InputSourceListMessage(UsDe(1));
  EXPECT_EQ(
      message,
      R"j(ime:list=[{"cur":false,"id":"xkb:1:us","name":"English (US)"},{"cur":true,"id":"xkb:2:de","name":"German"}])j");
  std::string why;
  auto parsed = ParseInputSourceList(message.substr(9), &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(*parsed, UsDe(1));

  std::string manyEntries = "[";
  for (size_t i = 0; i <= kMaxInputSources; ++i) manyEntries += std::string(i ? "," : "") + R"({"id":"a","name":"a"})";
  manyEntries += "]";
  const std::string longId(kMaxInputSourceIdBytes + 1, 'i');
  const std::string longName(kMaxInputSourceNameBytes + 1, 'n');
  struct Case {
    std::string json;
    bool accepted;
  } cases[] = {
      {"[]", true},
      {R"([{"id":"x","name":7,"cur":"yes"}])", true},  // name "?", not current
      {"not json", false},
      {R"({"id":"x"})", false},
      {R"(["x"])", false},
      {R"([{"id":5,"name":"x"}])", false},
      {R"([{"id":")" + longId + R"(","name":"x"}])", false},
      {R"([{"id":"x","name":")" + longName + R"("}])", false},
      {R"([{"id":"x\u0007","name":"x"}])", false},
      {R"([{"id":"x","name":"a\nb"}])", false},
      {manyEntries, false},
      {"[" + std::string(kMaxInputSourceListBytes, ' ') + "]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInputSourceList(c.json, nullptr).has_value(), c.accepted) << c.json.substr(0, 80);
  }
  auto odd = ParseInputSourceList(R"([{"id":"x","name":7,"cur":"yes"}])", nullptr);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0].name, "?");
  EXPECT_FALSE((*odd)[0].cur);
}

// The host's names are the system's bytes: whatever they hold, the list it
// sends is one the controller takes, each name within the limit.
TEST(InputSourceListTest, NamesOfAnyBytesMakeAListThePeerTakes) {
  const std::string invalid(kMaxInputSourceNameBytes + 40, '\xe9');
  const struct {
    std::string name;
    std::string listed;
  } cases[] = {
      // Every byte becomes three: cut after the 85th replacement.
      {invalid, [] {
         std::string out;
         for (size_t i = 0; i < kMaxInputSourceNameBytes / 3; ++i) out += "\xef\xbf\xbd";
         return out;
       }()},
      {std::string(kMaxInputSourceNameBytes - 1, 'a') + "\xff", std::string(kMaxInputSourceNameBytes - 1, 'a')},
      {"Fran\xe7" "ais\tB\xc3\xa9PO", "Fran\xef\xbf\xbd" "ais B\xc3\xa9PO"},
      {std::string(kMaxInputSourceNameBytes - 1, 'a') + "\xc3\xa9", std::string(kMaxInputSourceNameBytes - 1, 'a')},
  };
  for (const auto& c : cases) {
    const std::string message = InputSourceListMessage({{"xkb:1:fr", c.name, true}, {"xkb:2:\xe9", "bad id", false}});
    std::string why;
    auto parsed = ParseInputSourceList(message.substr(kInputSourceListPrefix.size()), &why);
    ASSERT_TRUE(parsed) << why;
    // The entry whose id JSON would alter is left out.
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].name, c.listed);
    EXPECT_LE((*parsed)[0].name.size(), kMaxInputSourceNameBytes);
  }
}

TEST(InputSourceListTest, NextWrapsAndFallsBackToTheSecond) {
  EXPECT_EQ(NextSourceId(UsDe(0)), "xkb:2:de");
  EXPECT_EQ(NextSourceId(UsDe(1)), "xkb:1:us");
  EXPECT_EQ(NextSourceId(UsDe(-1)), "xkb:2:de");
  EXPECT_EQ(NextSourceId({{"xkb:1:us", "English (US)", true}}), "");
}

struct HostRig {
  explicit HostRig(std::vector<InputSourceEntry> entries) : sources(std::move(entries)) {
    HostInputSourceResponder::Hooks hooks;
    hooks.fullAccessPeer = [this] { return peer; };
    hooks.send = [this](const std::string& user, const std::string& text) { sent.push_back(user + " " + text); };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    responder = std::make_unique<HostInputSourceResponder>(sources, scheduler, std::move(hooks));
  }
  std::string listTo(int current) { return std::string(kPeer) + " " + InputSourceListMessage(UsDe(current)); }
  RecordingSources sources;
  testing::FakeScheduler scheduler;
  std::string peer = kPeer;
  std::vector<std::string> sent;
  std::vector<std::string> logs;
  std::unique_ptr<HostInputSourceResponder> responder;
};

TEST(HostInputSourceResponderTest, AnswersTheFullAccessPeerOnly) {
  HostRig rig(UsDe(0));
  rig.responder->handleMessage(kPeer, "ime:get");
  EXPECT_EQ(rig.sent, std::vector<std::string>{rig.listTo(0)});
  rig.sent.clear();
  rig.responder->handleMessage("ctlsomeoneelse0000", "ime:next");
  rig.peer.clear();  // files only, or nobody
  rig.responder->handleMessage(kPeer, "ime:get");
  rig.responder->handleMessage(kPeer, "ime:set=xkb:2:de");
  rig.scheduler.advance(1);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(rig.sources.selected.empty());
}

TEST(HostInputSourceResponderTest, SwitchesThenSendsTheListAfter300Ms) {
  HostRig rig(UsDe(0));
  rig.responder->handleMessage(kPeer, "ime:set=xkb:2:de");
  EXPECT_EQ(rig.sources.selected, std::vector<std::string>{"xkb:2:de"});
  rig.scheduler.advance(0.29);
  EXPECT_TRUE(rig.sent.empty());
  rig.scheduler.advance(0.02);
  EXPECT_EQ(rig.sent, std::vector<std::string>{rig.listTo(1)});
  rig.responder->handleMessage(kPeer, "ime:next");
  rig.scheduler.advance(0.31);
  EXPECT_EQ(rig.sent.back(), rig.listTo(0));
  // Unknown, over-long and control-character ids select nothing; the list
  // still comes, showing the state that holds.
  rig.sources.selected.clear();
  for (const std::string& id : {std::string("xkb:9:fr"), std::string(300, 'x'), std::string("xkb:1:us\n")}) {
    rig.sent.clear();
    rig.responder->handleMessage(kPeer, "ime:set=" + id);
    rig.scheduler.advance(0.31);
    EXPECT_EQ(rig.sent, std::vector<std::string>{rig.listTo(0)});
  }
  EXPECT_TRUE(rig.sources.selected.empty());
  EXPECT_EQ(rig.logs.back().rfind("[输入法] 没有这个输入法: ", 0), 0u);
  // Other ime: texts are ignored.
  rig.sent.clear();
  rig.responder->handleMessage(kPeer, "ime:list=[]");
  rig.scheduler.advance(1);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(HostInputSourceResponderTest, PushesABurstOfChangesOnce) {
  HostRig rig(UsDe(1));
  for (int i = 0; i < 5; ++i) rig.responder->onSourcesChanged();
  rig.scheduler.advance(0.2);
  EXPECT_EQ(rig.sent, std::vector<std::string>{rig.listTo(1)});
  rig.peer.clear();
  rig.responder->onSourcesChanged();
  rig.scheduler.advance(0.2);
  EXPECT_EQ(rig.sent.size(), 1u);
}

struct ControllerRig {
  ControllerRig() {
    RemoteInputSources::Hooks hooks;
    hooks.paired = [this] { return paired; };
    hooks.send = [this](const std::string& text) { sent.push_back(text); };
    hooks.status = [this](const std::string& text) { statuses.push_back(text); };
    remote = std::make_unique<RemoteInputSources>(std::move(hooks));
  }
  bool paired = true;
  std::vector<std::string> sent;
  std::vector<std::string> statuses;
  std::unique_ptr<RemoteInputSources> remote;
};

TEST(RemoteInputSourcesTest, MenuTellsNoListEmptyListAndAList) {
  ControllerRig rig;
  EXPECT_EQ(rig.remote->menuTitle(), "对方输入法(对方版本不支持)");
  EXPECT_FALSE(rig.remote->menuEnabled());
  rig.remote->handleReply("ime:list=[]");
  EXPECT_EQ(rig.remote->menuTitle(), "对方输入法(读不到)");
  EXPECT_FALSE(rig.remote->menuEnabled());
  rig.remote->handleReply(InputSourceListMessage(UsDe(-1)));
  EXPECT_EQ(rig.remote->menuTitle(), "对方输入法");
  rig.remote->handleReply(InputSourceListMessage(UsDe(1)));
  EXPECT_EQ(rig.remote->menuTitle(), "对方输入法:German");
  EXPECT_TRUE(rig.remote->menuEnabled());
  // Malformed lists leave the last good one.
  rig.remote->handleReply("ime:list={}");
  rig.remote->handleReply("ime:list=[{\"id\":1}]");
  rig.remote->handleReply("ime:set=xkb:1:us");
  EXPECT_EQ(rig.remote->entries(), UsDe(1));
  rig.remote->clear();
  EXPECT_FALSE(rig.remote->listReceived());
  EXPECT_TRUE(rig.statuses.empty());
}

TEST(RemoteInputSourcesTest, StatusOnlyWhenTheCurrentNameChanges) {
  ControllerRig rig;
  rig.remote->handleReply(InputSourceListMessage(UsDe(0)));
  rig.remote->handleReply(InputSourceListMessage(UsDe(0)));
  EXPECT_TRUE(rig.statuses.empty());
  rig.remote->handleReply(InputSourceListMessage(UsDe(1)));
  EXPECT_EQ(rig.statuses, std::vector<std::string>{"对方输入法:German"});
}

TEST(RemoteInputSourcesTest, SelectSendsOnlyAListedIdWhilePaired) {
  ControllerRig rig;
  EXPECT_FALSE(rig.remote->select(0));
  rig.remote->handleReply(R"j(ime:list=[{"id":"xkb:1:us","name":"English (US)","cur":true},{"id":"","name":"x"}])j");
  EXPECT_FALSE(rig.remote->select(1));  // no id
  EXPECT_FALSE(rig.remote->select(2));  // out of range
  rig.paired = false;
  EXPECT_FALSE(rig.remote->select(0));
  rig.paired = true;
  EXPECT_TRUE(rig.remote->select(0));
  EXPECT_EQ(rig.sent, std::vector<std::string>{"ime:set=xkb:1:us"});
  EXPECT_EQ(rig.statuses, std::vector<std::string>{"正在切换对方输入法:English (US)"});
}

struct SwitchKeyRig {
  SwitchKeyRig() : local(UsDe(0)) {
    LocalSwitchKeyWatch::Hooks hooks;
    hooks.keyboardGoesToHost = [this] { return toHost; };
    hooks.hostListKnown = [this] { return hostList; };
    hooks.sendNext = [this] { ++nextSent; };
    watch = std::make_unique<LocalSwitchKeyWatch>(local, std::move(hooks));
    watch->start();
  }
  // A switch key pressed at this machine: the X server moves the group.
  void pressSwitchKey() {
    local.selectNext();
    local.selected.clear();
    watch->onLocalSourcesChanged();
  }
  RecordingSources local;
  bool toHost = true;
  bool hostList = true;
  int nextSent = 0;
  std::unique_ptr<LocalSwitchKeyWatch> watch;
};

TEST(LocalSwitchKeyWatchTest, SwitchKeyOverThePictureSwitchesTheHostInstead) {
  SwitchKeyRig rig;
  rig.pressSwitchKey();
  EXPECT_EQ(rig.nextSent, 1);
  EXPECT_EQ(rig.local.selected, std::vector<std::string>{"xkb:1:us"});
  EXPECT_EQ(CurrentSourceId(rig.local.list()), "xkb:1:us");
  // The notice of the putting back changes nothing.
  rig.watch->onLocalSourcesChanged();
  EXPECT_EQ(rig.nextSent, 1);
}

TEST(LocalSwitchKeyWatchTest, ElsewhereTheLocalSwitchIsOnlyRecorded) {
  struct Case {
    bool toHost;
    bool hostList;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SwitchKeyRig rig;
    rig.toHost = c.toHost;
    rig.hostList = c.hostList;
    rig.pressSwitchKey();
    EXPECT_EQ(rig.nextSent, 0);
    EXPECT_TRUE(rig.local.selected.empty());
    EXPECT_EQ(rig.watch->recordedId(), "xkb:2:de");
  }
}

}  // namespace
}  // namespace kestov
