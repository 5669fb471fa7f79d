#include "session/protocol/control_dispatcher.h"

#include <gtest/gtest.h>

#include "session/protocol/control_message.h"
#include "pairing_rig.h"

namespace kestov {
namespace {

using testing::Bus;
using testing::BusTransport;
using testing::RecordingRoutes;

TEST(ControlMessageTest, SecretsAndClipboardNeverReachTheLogForm) {
  struct Case {
    const char* text;
    const char* loggable;
  } cases[] = {
      {"pair:pin=123456,0123456789abcdef0123456789abcdef", "pair:pin=<39 chars>"},
      {"pair:password-proof=abc,def", "pair:password-proof=<7 chars>"},
      {"pair:proof=n,mac", "pair:proof=<5 chars>"},
      {"clip:text=c2VjcmV0", "clip:text=<8 chars>"},
      {"kbd:text=hunter2", "kbd:text=<7 chars>"},
      {"dlg:list=[{\"text\":\"x\"}]", "dlg:list=<14 chars>"},
      {"dlg:act=1-0a0b0c0d-0,1,1", "dlg:act=1-0a0b0c0d-0,1,1"},
      {"pair:hello=0123,pin,pwd", "pair:hello=0123,pin,pwd"},
      {"scr:list", "scr:list"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableControlMessage(c.text), c.loggable) << c.text;
}

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ControlMessageTest, LoggedTextsCannotForgeLinesOrReachTheTerminalAndAreCut) {
  struct Case {
    std::string text;
    std::string loggable;
  } cases[] = {
      {"scr:set=1\n[状态] 已授权控制端: x\r", "scr:set=1\\x0a[状态] 已授权控制端: x\\x0d"},
      {"dlg:\x1b]0;title\x07\x1b[2J", "dlg:\\x1b]0;title\\x07\\x1b[2J"},
      {"ime:\xff\xfe \xc2\x9b", "ime:\\xff\\xfe \\xc2\\x9b"},
      {"lock:名字 ✓", "lock:名字 ✓"},
      // Cut before the character that would lose its tail, then the whole size.
      {"scr:" + std::string(250, 'a') + "名字", "scr:" + std::string(250, 'a') + "…(260 bytes)"},
      // 900 KiB of line breaks: 251 of them shown, escaped.
      {"dock:" + std::string(900 * 1024, '\n'), "dock:" + Repeated("\\x0a", 251) + "…(921605 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableControlMessage(c.text), c.loggable) << c.text.substr(0, 40);
  EXPECT_EQ(LoggableUserId("ctl\nforged"), "ctl\\x0aforged");
}

// The gate state a test sets by hand.
class ManualGate : public IPeerGate {
 public:
  bool isPaired = false;
  std::string authorized;
  bool filesOnly = false;
  std::string lostPeer;
  int notices = 0;
  bool paired() const override { return isPaired; }
  std::string authorizedPeer() const override { return authorized; }
  bool authorizedFilesOnly() const override { return filesOnly; }
  bool takeLostPeerNotice(const std::string& user) override {
    if (user != lostPeer) return false;
    ++notices;
    return true;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  ControlDispatcher& host() {
    hostDispatcher_ =
        std::make_unique<ControlDispatcher>(SessionRole::kHost, hostChannel_, gate_, routes_, bus_.logSink(), clock());
    return *hostDispatcher_;
  }
  ControlDispatcher& controller() {
    controllerChannel_.setRemoteUserId("controlled");
    controllerDispatcher_ =
        std::make_unique<ControlDispatcher>(SessionRole::kController, controllerChannel_, gate_, routes_,
                                            bus_.logSink(), clock());
    return *controllerDispatcher_;
  }
  LogBudget::Clock clock() {
    return [this] { return now_; };
  }
  size_t loggedBytes() const {
    size_t bytes = 0;
    for (const std::string& line : bus_.log) bytes += line.size();
    return bytes;
  }

  double now_ = 0;

  Bus bus_;
  BusTransport hostTransport_{bus_, "controlled"};
  ControlChannel hostChannel_{hostTransport_, bus_.logSink()};
  BusTransport controllerTransport_{bus_, "ctlA"};
  ControlChannel controllerChannel_{controllerTransport_, bus_.logSink()};
  ManualGate gate_;
  RecordingRoutes routes_;
  std::unique_ptr<ControlDispatcher> hostDispatcher_, controllerDispatcher_;
};

TEST_F(DispatcherTest, HostActsOnlyOnItsAuthorizedPeer) {
  gate_.authorized = "ctlA";
  ControlDispatcher& d = host();
  d.dispatch("ctlA", "scr:list");
  d.dispatch("ctlB", "prv:set=1");
  d.dispatch("ctlB", "kbd:caps=1");
  d.dispatch("ctlA", "kbd:caps=1");
  d.dispatch("ctlB", "kbd:text=rm -rf");
  d.dispatch("ctlA", "kbd:text=ls");
  d.dispatch("ctlA", "sys:os=win");  // a controller's family: the host ignores it
  d.dispatch("ctlB", "ime:set=xkb:2:de");
  d.dispatch("ctlA", "cursor:0|0|1|1");
  d.dispatch("ctlA", "cpos:1,2,3,4");
  EXPECT_EQ(routes_.routed, (std::vector<std::string>{"scr:list", "caps on", "kbd:text=ls"}));
  EXPECT_TRUE(bus_.sent.empty());
}

TEST_F(DispatcherTest, HostRejectsAFileOfferWithoutPairingAndDropsTheRest) {
  ControlDispatcher& d = host();
  d.dispatch("ctlB", "file:begin=10,resume|a.txt");
  d.dispatch("ctlB", "clip:text=c2VjcmV0");
  ASSERT_EQ(bus_.sent.size(), 1u);
  EXPECT_EQ(bus_.sent[0].to, "ctlB");
  EXPECT_EQ(bus_.sent[0].text, "file:reject=unauthorized");
  EXPECT_EQ(routes_.statuses, std::vector<std::string>{"对端未配对就发来文件,已拒收"});
  EXPECT_TRUE(routes_.routed.empty());
  EXPECT_FALSE(bus_.logMentions("c2VjcmV0"));
}

TEST_F(DispatcherTest, HostTellsALostPeerItLostAccess) {
  gate_.lostPeer = "ctlB";
  host().dispatch("ctlB", "scr:list");
  ASSERT_EQ(bus_.sent.size(), 1u);
  EXPECT_EQ(bus_.sent[0].text, "pair:lost");
}

TEST_F(DispatcherTest, FilesOnlyPeerGetsOnlyFileMessagesThrough) {
  gate_.authorized = "ctlA";
  gate_.filesOnly = true;
  ControlDispatcher& d = host();
  d.dispatch("ctlA", "scr:list");
  d.dispatch("ctlA", "file:end");
  d.dispatch("ctlA", "ime:next");
  EXPECT_EQ(routes_.routed, std::vector<std::string>{"file:end"});
  EXPECT_TRUE(bus_.logMentions("只传文件的连接,不理: scr:list"));
  // The controller of a files-only session, paired: of its host's messages
  // only the files reach it.
  gate_.isPaired = true;
  ControlDispatcher& c = controller();
  for (const char* text : {"scr:list=1,1920,1080,1,a|cur=1", "cfg:cur=1920,1080,60,6000", "clip:hello=1",
                           "cursor:0|0|1|1", "cpos:1,2,3,4", "prv:cur=1", "file:ack=10|ok"}) {
    c.dispatch("controlled", text);
  }
  EXPECT_EQ(routes_.routed, (std::vector<std::string>{"file:end", "file:ack=10|ok"}));
  EXPECT_TRUE(bus_.logMentions("只传文件的会话,不理: clip:hello=1"));
}

TEST_F(DispatcherTest, ControllerListensOnlyToItsHostAndMostlyOnlyOncePaired) {
  struct Case {
    const char* from;
    const char* text;
    bool paired;
    bool routed;
  } cases[] = {
      {"controlled", "scr:list=1,1920,1080,1,a|cur=1", false, true},  // screens before pairing
      {"controlled", "cfg:cur=1920,1080,60,6000", false, true},
      {"controlled", "clip:hello=1", false, false},
      {"controlled", "clip:hello=1", true, true},
      {"controlled", "file:ack=10|ok", false, false},
      {"controlled", "file:ack=10|ok", true, true},
      {"controlled", "cursor:0|0|1|1", false, false},
      {"controlled", "cursor:0|0|1|1", true, true},
      {"ctlB", "file:ack=10|ok", true, false},  // a third member forges an acknowledgement
      {"ctlB", "cursor:0|0|1|1", true, false},
      {"ctlB", "scr:err=x", true, false},
      {"controlled", "cpos:1,2,3,4", false, false},
      {"controlled", "cpos:1,2,3,4", true, true},
      {"ctlB", "cpos:1,2,3,4", true, false},
      // Where the host's focus is, and its input sources: from the paired host only.
      {"controlled", "scr:focus=2,Editor", false, false},
      {"controlled", "scr:focus=2,Editor", true, true},
      {"ctlB", "scr:focus=2,Editor", true, false},
      {"controlled", "ime:list=[]", false, false},
      {"controlled", "ime:list=[]", true, true},
      {"ctlB", "ime:list=[]", true, false},
  };
  for (const Case& c : cases) {
    routes_.routed.clear();
    gate_.isPaired = c.paired;
    controller().dispatch(c.from, c.text);
    EXPECT_EQ(routes_.routed.size(), c.routed ? 1u : 0u) << c.from << " " << c.text << " paired=" << c.paired;
  }
}

TEST_F(DispatcherTest, AnUnpairedFloodCostsAFewLinesAndIsCounted) {
  // 300 texts of 100 KiB from a member that never paired, on both sides:
  // raw, they would write 60 MiB of log.
  const std::string big(100 * 1024, 'x');
  const std::string texts[] = {"scr:set=" + big, "pair:hello=" + big, "file:begin=1,resume|" + big};
  for (SessionRole role : {SessionRole::kHost, SessionRole::kController}) {
    SCOPED_TRACE(role == SessionRole::kHost ? "host" : "controller");
    bus_.log.clear();
    bus_.sent.clear();
    routes_.statuses.clear();
    ControlDispatcher& d = role == SessionRole::kHost ? host() : controller();
    for (int i = 0; i < 300; ++i) d.dispatch("intruder", texts[i % 3]);
    EXPECT_LT(loggedBytes(), 64u * 1024);
    // Its replies and statuses are held back with its lines.
    EXPECT_LT(bus_.sent.size(), 40u);
    EXPECT_LT(routes_.statuses.size(), 40u);
    // Later a line gets through again, after the count of those that did not.
    now_ += 10;
    const size_t before = bus_.log.size();
    d.dispatch("intruder", "scr:list");
    ASSERT_GT(bus_.log.size(), before);
    EXPECT_NE(bus_.log[before].find("略去 "), std::string::npos) << bus_.log[before];
    EXPECT_TRUE(bus_.logMentions("<- intruder : scr:list"));
  }
  // The paired controller is not held back.
  gate_.authorized = "ctlA";
  bus_.log.clear();
  ControlDispatcher& paired = host();
  for (int i = 0; i < 300; ++i) paired.dispatch("ctlA", "scr:list");
  EXPECT_GE(bus_.log.size(), 300u);
}

TEST_F(DispatcherTest, ControllerTakesPairingOnlyFromItsHost) {
  std::vector<std::string> pairs;
  routes_.pair = [&](const std::string& from, const std::string& text) { pairs.push_back(from + " " + text); };
  ControlDispatcher& d = controller();
  d.dispatch("ctlB", "pair:ok");
  d.dispatch("controlled", "pair:required");
  EXPECT_EQ(pairs, std::vector<std::string>{"controlled pair:required"});
}

}  // namespace
}  // namespace kestov
