// The peer server (tools/orvan-peerserver) under hostile clients: each case
// attacks a fresh server process with small limits and checks that it stays
// up, that its memory stays under what the limits allow, that the offender is
// refused or closed, and that a well-behaved pair of peers (on 127.0.0.2)
// keeps being served throughout.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/health_probe.h"
#include "support/peer_server_process.h"
#include "support/raw_http.h"
#include "support/server_under_attack.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kMaxQueuedBytes = 8 * kMiB;

struct Session {
  int id = 0;
  std::string token;
};

std::string SignInRequest(const std::string& name, const std::string& device, const std::string& apiKey) {
  return "GET /sign_in?" + name + "&device_id=" + device + " HTTP/1.0\r\nX-Api-Key: " + apiKey + "\r\n\r\n";
}

std::string Authorized(const std::string& requestLine, const Session& s, const std::string& more = "") {
  return requestLine + " HTTP/1.0\r\nAuthorization: Bearer " + s.token + "\r\n" + more + "\r\n";
}

std::string MessageRequest(const Session& from, int to, const std::string& body) {
  return Authorized("POST /message?peer_id=" + std::to_string(from.id) + "&to=" + std::to_string(to), from,
                    "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

std::string WaitRequest(const Session& s) { return Authorized("GET /wait?peer_id=" + std::to_string(s.id), s); }

// A peer that keeps a wait request open and reads everything it is told.
class WaitingPeer {
 public:
  WaitingPeer(int port, Session session) : port_(port), session_(std::move(session)), thread_([this] { run(); }) {}
  ~WaitingPeer() {
    stopping_ = true;
    thread_.join();
  }
  std::set<int> joined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joined_;
  }
  std::map<int, std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  int messages() const { return messages_; }
  int failures() const { return failures_; }

 private:
  void run() {
    while (!stopping_) {
      const RawAnswer a = RawExchange(port_, WaitRequest(session_), kHealthyIp, seconds(15));
      if (a.status != 200) {
        ++failures_;
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      if (a.header("Pragma") != std::to_string(session_.id)) {
        ++messages_;
        continue;
      }
      if (a.body.empty()) continue;  // the wait timed out empty
      const size_t first = a.body.find(',');
      const size_t second = a.body.find(',', first + 1);
      const int id = std::atoi(a.body.c_str() + first + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      if (a.body.compare(second + 1, 1, "1") == 0) joined_.insert(id);
      names_[id] = a.body.substr(0, first);
    }
  }

  int port_;
  Session session_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> messages_{0};
  std::atomic<int> failures_{0};
  mutable std::mutex mutex_;
  std::set<int> joined_;
  std::map<int, std::string> names_;
  std::thread thread_;
};

class PeerServerAttackTest : public ::testing::Test {
 public:  // the cases below reach in through the fixture
  using Case = AttackCase<PeerServerAttackTest>;

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--max-queued-bytes", std::to_string(kMaxQueuedBytes)};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    server_ = std::make_unique<PeerServerProcess>(ORVAN_PEER_SERVER, PeerServerProcessOptions{2000, 60000},
                                                  AttackLimitArgs(args));
    ASSERT_TRUE(server_->started()) << server_->startError();
    const Session waiting = signIn("waiting", "healthy-w", kHealthyIp);
    const Session sender = signIn("sender", "healthy-s", kHealthyIp);
    ASSERT_NE(waiting.id, 0);
    ASSERT_NE(sender.id, 0);
    waiter_ = std::make_unique<WaitingPeer>(server_->port(), waiting);
    ASSERT_TRUE(WaitUntil([&] { return waiter_->joined().count(sender.id) == 1; }));
    attack_ = std::make_unique<ServerUnderAttack>(server_->pid(), server_->port());
    {
      HealthProbe probe([&] {
        return RawExchange(server_->port(), MessageRequest(sender, waiting.id, "ping"), kHealthyIp, seconds(15)).status == 200;
      });
      c.attack(*this);
      probe.stop();
      attack_->finish(c.name, probe, c.allowedGrowthKiB);
    }
    EXPECT_TRUE(WaitUntil([&] { return waiter_->messages() > 0; }));
    waiter_.reset();
    if (HasFailure()) std::cout << server_->logText().substr(0, 4000);
    server_.reset();
  }

  Session signIn(const std::string& name, const std::string& device, const std::string& from) {
    const RawAnswer a = RawExchange(server_->port(), SignInRequest(name, device, server_->apiKey()), from);
    if (a.status != 200) return {};
    return Session{std::atoi(a.header("Pragma").c_str()), a.header("X-Session-Token")};
  }

  std::unique_ptr<PeerServerProcess> server_;
  std::unique_ptr<WaitingPeer> waiter_;
  std::unique_ptr<ServerUnderAttack> attack_;
};

TEST_F(PeerServerAttackTest, HostileClientsAreBoundedAndOthersServed) {
  const Case cases[] = {
      {"unauthenticated 1 MiB bodies are refused before any byte", {}, 8 * 1024,
       [](PeerServerAttackTest& t) {
         const std::string head = "POST /message?peer_id=1&to=2 HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n";
         int refused = 0;
         for (int i = 0; i < 150; ++i) {
           if (RawExchange(t.server_->port(), head, kAttackerIp, seconds(5)).status == 401) ++refused;
         }
         t.attack_->samplePeak();
         EXPECT_EQ(refused, 150);
       }},
      {"announced 1 MiB bodies never sent: capped per address, closed at the request deadline", {}, 16 * 1024,
       [](PeerServerAttackTest& t) {
         const Session attacker = t.signIn("attacker", "attacker", kAttackerIp);
         const std::vector<int> fds =
             t.attack_->openAll(kAttackerIp, 200, Authorized("POST /message?peer_id=" + std::to_string(attacker.id) + "&to=1", attacker,
                                       "Content-Length: 1048576\r\n"));
         t.attack_->samplePeak(milliseconds(500));
         // Those beyond the cap are closed at once, the others at the request deadline.
         EXPECT_TRUE(ServerUnderAttack::WaitClosed(fds, fds.size() - kAttackPerAddressLimit, seconds(10)));
         EXPECT_TRUE(ServerUnderAttack::WaitClosed(fds, fds.size(), milliseconds(kAttackRequestTimeoutMs * 3)));
         ServerUnderAttack::CloseAll(fds);
         EXPECT_NE(t.server_->logText().find("refused a connection from 127.0.0.3"), std::string::npos);
       }},
      {"wait requests that never read a 1 MiB answer: closed at the write deadline", {}, 40 * 1024,
       [](PeerServerAttackTest& t) {
         const Session sender = t.signIn("bulk", "bulk", kAttackerIp);
         std::vector<Session> readers;
         for (int i = 0; i < 10; ++i) {
           readers.push_back(t.signIn("slow" + std::to_string(i), "slow" + std::to_string(i), kAttackerIp));
         }
         std::vector<int> fds;
         for (size_t i = 0; i < readers.size(); ++i) {
           // Told first: the readers signed in after this one.
           for (size_t later = i + 1; later < readers.size(); ++later) {
             ASSERT_EQ(RawExchange(t.server_->port(), WaitRequest(readers[i]), kAttackerIp).status, 200);
           }
           const int fd = ConnectFrom(kAttackerIp, t.server_->port(), 4096);
           SendAll(fd, WaitRequest(readers[i]));
           fds.push_back(fd);
         }
         const std::string body(kMiB - 1024, 'm');
         for (const Session& reader : readers) {
           EXPECT_EQ(RawExchange(t.server_->port(), MessageRequest(sender, reader.id, body), kAttackerIp).status, 200);
         }
         t.attack_->samplePeak();
         EXPECT_TRUE(WaitUntil([&] { return t.server_->logText().find("answer not taken within") != std::string::npos; }));
         for (int fd : fds) EXPECT_TRUE(WaitClosedByPeer(fd, seconds(5)));
         ServerUnderAttack::CloseAll(fds);
       }},
      {"messages to a peer that never waits: 503 once all queues hold --max-queued-bytes", {}, 24 * 1024,
       [](PeerServerAttackTest& t) {
         const Session sender = t.signIn("bulk", "bulk", kAttackerIp);
         const Session idle = t.signIn("idle", "idle", kAttackerIp);
         const std::string body(kMiB - 1024, 'q');
         int accepted = 0;
         RawAnswer refusal;
         for (int i = 0; i < 20 && refusal.status == 0; ++i) {
           const RawAnswer a = RawExchange(t.server_->port(), MessageRequest(sender, idle.id, body), kAttackerIp);
           if (a.status == 200) ++accepted;
           else refusal = a;
         }
         t.attack_->samplePeak();
         EXPECT_EQ(accepted, static_cast<int>(kMaxQueuedBytes / kMiB));
         EXPECT_EQ(refusal.status, 503);
         EXPECT_NE(refusal.body.find("queues are full"), std::string::npos) << refusal.body;
       }},
      {"3,000 sign-ins: presence costs O(peers), the waiting peer learns each, the next is refused",
       {"--max-peers", "3002"}, 24 * 1024,
       [](PeerServerAttackTest& t) {
         int signedIn = 0;
         for (int i = 0; i < 3000; ++i) {
           signedIn += t.signIn("p" + std::to_string(i), "d" + std::to_string(i), kAttackerIp).id != 0 ? 1 : 0;
         }
         EXPECT_EQ(signedIn, 3000);
         const RawAnswer full = RawExchange(t.server_->port(), SignInRequest("late", "late", t.server_->apiKey()),
                                            kAttackerIp);
         EXPECT_EQ(full.status, 503);
         EXPECT_NE(full.body.find("maximum of 3002 peers"), std::string::npos) << full.body;
         t.attack_->samplePeak();
         EXPECT_TRUE(WaitUntil([&] { return t.waiter_->joined().size() >= 3001; }, seconds(60)))
             << t.waiter_->joined().size();
       }},
      {"control bytes in a name: 400; printable UTF-8 passes as sent", {}, 8 * 1024,
       [](PeerServerAttackTest& t) {
         const std::pair<std::string, int> names[] = {
             {"ev\x1b[31mil", 400}, {"tab\tname", 400}, {"del\x7f", 400}, {"c1\xc2\x9b", 400},
             {"bad\xff", 400},      {"cut\xc3", 400},   {"comma,name", 400}, {std::string(257, 'n'), 400},
             {"Zo\xc3\xab", 200},
         };
         int device = 0;
         for (const auto& [name, status] : names) {
           const RawAnswer a = RawExchange(
               t.server_->port(), SignInRequest(name, "n" + std::to_string(device++), t.server_->apiKey()), kAttackerIp);
           EXPECT_EQ(a.status, status) << name;
         }
         EXPECT_TRUE(WaitUntil([&] {
           for (const auto& [id, name] : t.waiter_->names()) {
             if (name == "Zo\xc3\xab") return true;
           }
           return false;
         }));
         t.attack_->samplePeak();
         const std::string log = t.server_->logText();
         EXPECT_EQ(log.find('\x1b'), std::string::npos);
         EXPECT_NE(log.find("signed in Zo\xc3\xab ("), std::string::npos);
       }},
      {"descriptors exhausted: accepting pauses without spinning, then resumes", {"--request-timeout", "10"},
       16 * 1024,
       [](PeerServerAttackTest& t) {
         t.attack_->exhaustDescriptors(kAttackerIp, "GET /wait?peer_id=1 HTTP/1.0\r\n", [&] { return t.server_->logText(); });
       }},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace orvan::test
