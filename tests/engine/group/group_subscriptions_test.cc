// The receiving half's bookkeeping over a scripted connection: which slots
// members get, with what arguments, and which requests the receive wishes
// and stream choices send. Slot requests run off the caller's thread: a
// media server that holds its answers delays nothing else, and answers that
// a leave or an unsubscribe overtook are dropped.
#include "engine/group/group_subscriptions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "whip/media_exchange.h"

namespace orvan::group {
namespace {

// An HTTP server on 127.0.0.1 that reads each request and holds its answer
// until released: a slow media server. Targets containing "refuse" get 404,
// the rest 200.
class HeldHttpServer {
 public:
  HeldHttpServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    wake_.notify_all();
    shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  int held() const { return held_.load(); }

 private:
  void serve() {
    while (true) {
      pollfd fds{listenFd_, POLLIN, 0};
      if (poll(&fds, 1, 200) < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      if ((fds.revents & POLLIN) == 0) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char chunk[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
      }
      ++held_;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return released_; });
      }
      --held_;
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::string status = line.find("refuse") != std::string::npos ? "404 Not Found" : "200 OK";
      const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Records every request as text; answers as scripted. With a server port,
// every slot request is also an HTTP exchange with it, answered by it.
struct Script {
  void record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  bool exchange(const std::string& query) {
    if (serverPort == 0) return true;
    ++inFlight;
    whip::ResourceRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(serverPort) + "/slot?" + query;
    request.timeout = std::chrono::seconds(5);
    const whip::ResourceAnswer answer = whip::CallResource(request);
    --inFlight;
    return answer.answered && answer.status == 200;
  }

  mutable std::mutex mutex;
  std::vector<std::string> requests;
  bool refuseSessions = false;
  bool refuseStart = false;
  bool slotApi = true;
  std::atomic<int> started{0};
  int serverPort = 0;
  // Connection starts are exchanges with the server too.
  bool startsAskTheServer = false;
  std::atomic<int> inFlight{0};
};

class ScriptedPuller : public IGroupPuller {
 public:
  explicit ScriptedPuller(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void setStateCallback(StateCallback) override {}
  void setBindResultCallback(BindResultCallback) override {}
  bool start(const std::string& url, const GroupPullConfig& config) override {
    const bool session = url.find("session=1") != std::string::npos;
    script_->record("start " + url + " slots=" + std::to_string(config.slotCount));
    if (script_->startsAskTheServer && !script_->exchange("start")) return false;
    if (script_->refuseStart || (session && script_->refuseSessions)) return false;
    ++script_->started;
    return true;
  }
  void stop() override { script_->record("stop"); }
  bool bindSlot(int32_t slot, const std::string& stream, const std::string& args) override {
    script_->record("bind " + std::to_string(slot) + " " + stream + " " + args);
    rejected_ = !script_->slotApi;
    const bool answered = script_->exchange("bind=" + stream);
    return script_->slotApi && answered;
  }
  void unbindSlot(int32_t slot) override {
    script_->record("unbind " + std::to_string(slot));
    script_->exchange("unbind");
  }
  bool setSlotVideoActive(int32_t slot, bool active, int32_t partner) override {
    script_->record("video " + std::to_string(slot) + (active ? " on" : " off") +
                    (partner >= 0 ? " partner " + std::to_string(partner) : ""));
    return script_->exchange("video");
  }
  bool setSlotAudioActive(int32_t slot, bool active) override {
    script_->record("audio " + std::to_string(slot) + (active ? " on" : " off"));
    return script_->exchange("audio");
  }
  void setSlotMediaEnabled(int32_t, bool, bool) override {}
  void setSlotSink(int32_t, GroupFrameSink) override {}
  bool slotApiRejected() const override { return rejected_; }
  int32_t setPlaybackDevice(const std::string& deviceId) override {
    script_->record("playback " + deviceId);
    return 0;
  }
  bool slotStats(int32_t, StreamingStats&) override { return false; }

 private:
  std::shared_ptr<Script> script_;
  std::atomic<bool> rejected_{false};
};

class GroupSubscriptionsTest : public ::testing::Test {
 protected:
  GroupSubscriptionsTest()
      : script_(std::make_shared<Script>()),
        subscriptions_([script = script_] { return std::make_unique<ScriptedPuller>(script); }) {
    subscriptions_.setAutoSubscribeHook([this](const std::string& user, AutoSubscribeEvent event) {
      std::lock_guard<std::mutex> lock(hookMutex_);
      hooks_.push_back(user + (event == AUTO_SUBSCRIBE_BOUND ? " bound" : " dropped"));
    });
  }

  void add(const std::string& user, int32_t lowStream = 0) {
    subscriptions_.addParticipant(user, "http://media:8890/whep/live/" + user + "?t=1", "", lowStream,
                                  true);
  }
  // Every request asked for so far, once answered.
  std::vector<std::string> requests() {
    subscriptions_.waitForRequests();
    return script_->all();
  }
  std::vector<std::string> since(size_t mark) {
    const std::vector<std::string> all = requests();
    return {all.begin() + static_cast<long>(mark), all.end()};
  }
  std::vector<std::string> hooks() {
    std::lock_guard<std::mutex> lock(hookMutex_);
    return hooks_;
  }
  bool subscribed(const std::string& user) {
    for (const auto& [id, state] : subscriptions_.participantSnapshot()) {
      if (id == user) return (state & 1) != 0;
    }
    return false;
  }

  std::shared_ptr<Script> script_;
  std::mutex hookMutex_;
  std::vector<std::string> hooks_;
  GroupSubscriptions subscriptions_;
};

// The session is offered with the slots of the members known then (main and
// low); later binds grow it.
TEST_F(GroupSubscriptionsTest, SessionTakesItsUrlFromAPlayUrlAndBindsMembersInOrder) {
  add("bob");
  add("amy");
  EXPECT_EQ(requests(), (std::vector<std::string>{
                                   "start http://media:8890/whep/live/session?session=1 slots=4",
                                   "bind 0 bob t=1",
                                   "bind 1 amy t=1",
                               }));
}

TEST_F(GroupSubscriptionsTest, TheMediaEdgeNamesTheSessionUrl) {
  subscriptions_.setSubscribeEdge("10.0.0.7:8890");
  add("amy");
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests()[0], "start http://10.0.0.7:8890/whep/live/session?session=1 slots=4");
}

TEST_F(GroupSubscriptionsTest, RefusedSessionAnchorsOnTheFirstMember) {
  script_->refuseSessions = true;
  add("amy");
  add("bob");
  const std::vector<std::string> all = requests();
  EXPECT_NE(std::find(all.begin(), all.end(), "start http://media:8890/whep/live/amy?t=1 slots=34"), all.end());
  EXPECT_EQ(requests().back(), "bind 1 bob t=1");
}

TEST_F(GroupSubscriptionsTest, ServerWithoutSlotsGetsOnePullPerMember) {
  script_->slotApi = false;
  add("amy");
  add("bob");
  const std::vector<std::string> r = requests();
  EXPECT_NE(std::find(r.begin(), r.end(), "start http://media:8890/whep/live/amy?t=1 slots=1"), r.end());
  EXPECT_EQ(r.back(), "start http://media:8890/whep/live/bob?t=1 slots=1");
  EXPECT_EQ(subscriptions_.participantSnapshot().size(), 2u);
  for (const auto& [user, state] : subscriptions_.participantSnapshot()) EXPECT_TRUE(state & 1) << user;
}

TEST_F(GroupSubscriptionsTest, LowStreamIsBoundPausedAndSwitchedWithItsPartner) {
  add("amy", 1);
  EXPECT_EQ(requests().back(), "bind 1 amy t=1&stream_type=low&paused=1");
  size_t mark = requests().size();
  EXPECT_TRUE(subscriptions_.setRemoteVideoStreamType("amy", true));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 1 on partner 0"}));
  mark = requests().size();
  EXPECT_TRUE(subscriptions_.setRemoteVideoStreamType("amy", false));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 on partner 1"}));
  EXPECT_FALSE(subscriptions_.setRemoteVideoStreamType("nobody", true));
}

TEST_F(GroupSubscriptionsTest, LowStreamNoLongerOfferedSwitchesBackThenReleasesItsSlot) {
  add("amy", 1);
  subscriptions_.setRemoteVideoStreamType("amy", true);
  const size_t mark = requests().size();
  subscriptions_.setParticipantLowStream("amy", 0);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 on partner 1", "unbind 1"}));
}

TEST_F(GroupSubscriptionsTest, ReceiveWishesAreSentOnceAndKeepTheMemberWhileAudioIsWanted) {
  add("amy");
  size_t mark = requests().size();
  subscriptions_.setParticipantMediaEnabled("amy", true, false);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"video 0 off"}));
  mark = requests().size();
  subscriptions_.setParticipantMediaEnabled("amy", true, false);
  EXPECT_TRUE(since(mark).empty());
  subscriptions_.setParticipantMediaEnabled("amy", false, false);
  EXPECT_EQ(requests().back(), "unbind 0");
}

TEST_F(GroupSubscriptionsTest, MemberNotWantedFromTheStartIsBoundPausedWithoutAudio) {
  subscriptions_.setDefaultVideoEnabled(false);
  add("amy");
  EXPECT_EQ(requests().back(), "bind 0 amy t=1&paused=1");
}

TEST_F(GroupSubscriptionsTest, LateRejectionOfAnOlderBindingIsIgnored) {
  add("amy");
  subscriptions_.waitForRequests();  // the connection is up and amy bound
  EXPECT_EQ(subscriptions_.applySlotBindResult(0, "other", false), "");
  EXPECT_EQ(subscriptions_.applySlotBindResult(5, "amy", false), "");
  EXPECT_EQ(subscriptions_.applySlotBindResult(0, "amy", false), "amy");
  EXPECT_EQ(requests().back(), "unbind 0");
}

TEST_F(GroupSubscriptionsTest, SeventeenMainStreamsFillTheConnection) {
  for (int i = 0; i < GroupSubscriptions::kParticipantCapacity + 1; ++i) {
    add("m" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  int binds = 0;
  for (const std::string& r : requests()) binds += r.rfind("bind ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(binds, GroupSubscriptions::kParticipantCapacity);
}

TEST_F(GroupSubscriptionsTest, NothingIsReceivedWhenBothChannelSwitchesAreOff) {
  add("amy");
  const size_t mark = requests().size();
  subscriptions_.setSubscriptionOptions(false, false);
  EXPECT_EQ(since(mark), (std::vector<std::string>{"stop"}));
  add("bob");
  EXPECT_EQ(since(mark), (std::vector<std::string>{"stop"}));
}

// ---- a media server that holds its answers ----

class HeldSlotRequestsTest : public GroupSubscriptionsTest {
 protected:
  HeldSlotRequestsTest() { script_->serverPort = server_.port(); }
  // The first bind has reached the server, which holds it.
  void waitForHeldBind() {
    ASSERT_TRUE(test::WaitUntil([&] { return server_.held() == 1 && script_->inFlight == 1; },
                                std::chrono::seconds(10)));
  }
  HeldHttpServer server_;
};

TEST_F(HeldSlotRequestsTest, AHeldBindHoldsUpNoOtherOperationAndTheOthersFollowInOrder) {
  add("amy");
  waitForHeldBind();
  // The caller's thread goes on while the server holds amy's bind.
  add("bob");
  subscriptions_.setParticipantRenderer("amy", nullptr);
  subscriptions_.setParticipantMediaEnabled("bob", true, true);
  EXPECT_TRUE(subscriptions_.setRemoteVideoStreamType("amy", false));
  EXPECT_TRUE(subscriptions_.remoteStats().empty());
  EXPECT_EQ(subscriptions_.participantSnapshot().size(), 2u);
  // Bob's bind waits behind amy's; nobody is reported before the answers.
  EXPECT_EQ(script_->all().back(), "bind 0 amy t=1");
  EXPECT_EQ(server_.held(), 1);
  EXPECT_TRUE(hooks().empty());

  server_.release();
  EXPECT_EQ(requests(), (std::vector<std::string>{"start http://media:8890/whep/live/session?session=1 slots=4",
                                                  "bind 0 amy t=1", "bind 1 bob t=1"}));
  EXPECT_EQ(hooks(), (std::vector<std::string>{"amy bound", "bob bound"}));
}

TEST_F(HeldSlotRequestsTest, LeaveDuringAHeldBindUnbindsAfterItAndDropsItsAnswer) {
  add("amy");
  waitForHeldBind();
  subscriptions_.removeParticipant("amy");
  add("carl");  // takes the slot amy left
  server_.release();
  const std::vector<std::string> all = requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{"bind 0 amy t=1", "unbind 0", "bind 0 carl t=1"}));
  EXPECT_EQ(hooks(), std::vector<std::string>{"carl bound"});
  EXPECT_EQ(subscriptions_.applySlotBindResult(0, "carl", true), "carl");
}

TEST_F(HeldSlotRequestsTest, UnsubscribeDuringAHeldBindLeavesTheMemberUnsubscribed) {
  add("amy");
  waitForHeldBind();
  subscriptions_.setParticipantMediaEnabled("amy", false, false);
  EXPECT_FALSE(subscribed("amy"));
  server_.release();
  const std::vector<std::string> all = requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{"bind 0 amy t=1", "unbind 0"}));
  EXPECT_FALSE(subscribed("amy"));
  EXPECT_EQ(hooks(), std::vector<std::string>{"amy dropped"});
}

TEST_F(HeldSlotRequestsTest, RefusalOfABindWhoseSlotChangedHandsIsDropped) {
  subscriptions_.addParticipant("amy", "http://media:8890/whep/live/refuse?t=1", "", 0, true);
  waitForHeldBind();
  subscriptions_.removeParticipant("amy");
  add("carl");
  server_.release();
  subscriptions_.waitForRequests();
  EXPECT_TRUE(subscribed("carl"));
  add("dave");  // carl keeps slot 0
  EXPECT_EQ(requests().back(), "bind 1 dave t=1");
  EXPECT_EQ(hooks(), (std::vector<std::string>{"carl bound", "dave bound"}));
}

TEST_F(HeldSlotRequestsTest, RefusedBindFreesItsSlotWithoutReportingTheMember) {
  server_.release();
  subscriptions_.addParticipant("amy", "http://media:8890/whep/live/refuse?t=1", "", 0, true);
  subscriptions_.waitForRequests();
  EXPECT_FALSE(subscribed("amy"));
  add("bob");
  EXPECT_EQ(requests().back(), "bind 0 bob t=1");
  EXPECT_EQ(hooks(), std::vector<std::string>{"bob bound"});
}

TEST_F(HeldSlotRequestsTest, DisposeDuringAHeldBindSkipsTheRequestsBehindIt) {
  add("amy");
  waitForHeldBind();
  add("bob");
  std::thread releaser([&] {
    // Once dispose has let the members go it waits for amy's bind.
    test::WaitUntil([&] { return subscriptions_.participantSnapshot().empty(); }, std::chrono::seconds(10));
    server_.release();
  });
  subscriptions_.dispose();
  releaser.join();
  const std::vector<std::string> all = script_->all();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{"bind 0 amy t=1", "stop"}));
  EXPECT_TRUE(hooks().empty());
}

TEST_F(HeldSlotRequestsTest, AConnectionSlowToComeUpHoldsUpNothingAndThenBindsWhoAskedMeanwhile) {
  script_->startsAskTheServer = true;
  add("bob");
  waitForHeldBind();  // the session's start, held by the server
  add("amy");
  add("carl");
  subscriptions_.removeParticipant("carl");
  EXPECT_EQ(subscriptions_.participantSnapshot().size(), 2u);
  EXPECT_EQ(script_->all().size(), 1u);  // the start alone
  server_.release();
  const std::vector<std::string> all = requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{"bind 0 bob t=1", "bind 1 amy t=1"}));
  EXPECT_EQ(hooks(), (std::vector<std::string>{"bob bound", "amy bound"}));
}

TEST_F(HeldSlotRequestsTest, ChannelSwitchesOffWhileTheConnectionComesUpDropIt) {
  script_->startsAskTheServer = true;
  add("amy");
  waitForHeldBind();
  subscriptions_.setSubscriptionOptions(false, false);
  server_.release();
  const std::vector<std::string> all = requests();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), std::vector<std::string>{"stop"});
  EXPECT_FALSE(subscribed("amy"));
  EXPECT_TRUE(hooks().empty());
}

}  // namespace
}  // namespace orvan::group
