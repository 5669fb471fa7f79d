#include "signaling/pc_server_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/peer_server_process.h"
#include "support/test_ca.h"

namespace orvan {
namespace {

using namespace std::chrono_literals;
using test::PeerServerProcess;

// What one client reported, in order, with waits on conditions. Declare it
// before its client: the client's thread reports into it until the client is gone.
class Events {
 public:
  void attach(PcServerClient& client) {
    client.setCallbacks([this](int32_t id) { add("signed_in " + std::to_string(id)); },
                        [this] { add("disconnected"); },
                        [this](const std::vector<PeerInfo>& peers) {
                          std::string text = "list";
                          for (const PeerInfo& p : peers) {
                            text += " " + p.name + "/" + std::to_string(p.id) + "/" + (p.connected ? "1" : "0");
                          }
                          add(text);
                        },
                        [this](int32_t id, const std::string& m) { add("message " + std::to_string(id) + " " + m); },
                        [this](int32_t id, const std::string& name, bool connected) {
                          add("update " + std::to_string(id) + " " + name + " " + (connected ? "1" : "0"));
                        },
                        [this](int32_t code, const std::string& m) { add("error " + std::to_string(code) + " " + m); });
  }

  // Waits until some event starts with `prefix` `times` times.
  bool waitFor(const std::string& prefix, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countLocked(prefix) >= times; });
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(prefix);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  int countLocked(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::string Joined(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& e : events) text += e + "\n";
  return text;
}

class PcServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  PeerServerProcess server_{ORVAN_PEER_SERVER};
};

TEST_F(PcServerClientTest, PresenceAndMessagesFlowBetweenTwoPeers) {
  Events a;
  PcServerClient alice;
  a.attach(alice);
  ASSERT_EQ(alice.signIn(server_.url() + "/", "alice", server_.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(a.waitFor("signed_in"));
  const int aliceId = alice.myPeerId();
  EXPECT_TRUE(alice.isSignedIn());

  Events b;

  PcServerClient bob;
  b.attach(bob);
  // The name is cleaned of separators and white space before it is sent.
  ASSERT_EQ(bob.signIn(server_.url(), "my pc?x&y#z", server_.apiKey(), "dev-b"), 0);
  ASSERT_TRUE(b.waitFor("signed_in"));
  const int bobId = bob.myPeerId();
  const std::vector<std::string> bobEvents = b.all();
  ASSERT_EQ(bobEvents.size(), 2u) << Joined(bobEvents);
  EXPECT_EQ(bobEvents[0], "list alice/" + std::to_string(aliceId) + "/1");
  EXPECT_EQ(bobEvents[1], "signed_in " + std::to_string(bobId));

  ASSERT_TRUE(a.waitFor("update " + std::to_string(bobId) + " my_pc_x_y_z 1")) << Joined(a.all());

  bob.sendToPeer(aliceId, "offer\nwith two lines");
  ASSERT_TRUE(a.waitFor("message " + std::to_string(bobId) + " offer\nwith two lines")) << Joined(a.all());
  alice.sendToPeer(bobId, "answer");
  ASSERT_TRUE(b.waitFor("message " + std::to_string(aliceId) + " answer")) << Joined(b.all());

  bob.signOut();
  ASSERT_TRUE(b.waitFor("disconnected"));
  EXPECT_FALSE(bob.isSignedIn());
  ASSERT_TRUE(a.waitFor("update " + std::to_string(bobId) + " my_pc_x_y_z 0")) << Joined(a.all());

  alice.close();
  EXPECT_FALSE(alice.isSignedIn());
  EXPECT_EQ(a.count("disconnected"), 0);
  EXPECT_EQ(a.count("error"), 0) << Joined(a.all());
}

TEST_F(PcServerClientTest, SignInRefusesBadArgumentsWithoutCallback) {
  struct Case {
    std::string url, apiKey, deviceId, caFile;
  } cases[] = {
      // https:// is refused only when its trusted authorities cannot be loaded.
      {"https://127.0.0.1:1", "k", "dev", "/nonexistent/ca.pem"},
      {"HTTPS://127.0.0.1:1", "k", "dev"},
      {"HTTP://127.0.0.1:1", "k", "dev"},
      {"ws://127.0.0.1:1", "k", "dev"},
      {"http://127.0.0.1:1", "", "dev"},
      {"http://127.0.0.1:1", "k\r\nX-Evil: 1", "dev"},
      {"http://127.0.0.1:1", "k", "dev.1"},
      {"http://127.0.0.1:1", "k", ""},
      {"http://127.0.0.1:0", "k", "dev"},
  };
  for (const Case& c : cases) {
    Events events;
    PcServerClient client;
    events.attach(client);
    client.setTrustedCaFile(c.caFile);
    EXPECT_EQ(client.signIn(c.url, "n", c.apiKey, c.deviceId), -1) << c.url << " " << c.deviceId;
    EXPECT_TRUE(events.all().empty());
  }
  Events events;
  PcServerClient client;
  events.attach(client);
  EXPECT_EQ(client.signIn("http://no-such-host.invalid:9000", "n", "k", "dev"), -1);
  EXPECT_EQ(events.all(), std::vector<std::string>{"error -1 DNS resolution failed for no-such-host.invalid"});
}

// https by host name: SNI and the name are checked; a certificate that does
// not name the host ends the sign-in at once, without the retries a network
// failure gets.
TEST(PcServerClientTls, VerifiesTheHostNameAndDoesNotRetryARefusal) {
  test::TestCa ca;
  const test::IssuedCertificate certificate = ca.issue("localhost", "DNS:localhost");
  ASSERT_TRUE(ca.ok()) << ca.error();
  test::PeerServerProcessOptions options;
  options.tlsCertFile = certificate.certFile;
  options.tlsKeyFile = certificate.keyFile;
  PeerServerProcess server(ORVAN_PEER_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  const std::string port = std::to_string(server.port());

  Events named;
  PcServerClient byName;
  named.attach(byName);
  byName.setTrustedCaFile(ca.caFile());
  ASSERT_EQ(byName.signIn("https://localhost:" + port, "alice", server.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(named.waitFor("signed_in")) << Joined(named.all());

  Events numeric;
  PcServerClient byAddress(0.01);
  numeric.attach(byAddress);
  byAddress.setTrustedCaFile(ca.caFile());
  ASSERT_EQ(byAddress.signIn("https://127.0.0.1:" + port, "bob", server.apiKey(), "dev-b"), 0);
  ASSERT_TRUE(numeric.waitFor("error"));
  // The fastest reconnect would come after 10 ms at this scale.
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> events = numeric.all();
  ASSERT_EQ(events.size(), 2u) << Joined(events);
  EXPECT_EQ(events[0], "disconnected");
  EXPECT_EQ(events[1].rfind("error -1 TLS certificate of 127.0.0.1 not trusted: ", 0), 0u) << events[1];
  EXPECT_EQ(named.count("update"), 0) << "bob was never signed in";
}

TEST_F(PcServerClientTest, RejectedSignInEndsWithoutReconnect) {
  struct Case {
    std::string name, apiKey, expectedError;
  } cases[] = {
      {"alice", "wrong-key", "error 401 Peer server request rejected"},
      {"", "", "error 400 Peer server request rejected"},  // key filled in below
  };
  for (Case c : cases) {
    if (c.apiKey.empty()) c.apiKey = server_.apiKey();
    Events events;
    PcServerClient client(0.01);
    events.attach(client);
    ASSERT_EQ(client.signIn(server_.url(), c.name, c.apiKey, "dev"), 0);
    ASSERT_TRUE(events.waitFor("error"));
    // The fastest reconnect would come after 10 ms at this scale.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"disconnected", c.expectedError}));
  }
}

TEST_F(PcServerClientTest, MessageToAbsentPeerKeepsTheSignIn) {
  test::LogCapture log;
  Events a;
  PcServerClient alice;
  a.attach(alice);
  ASSERT_EQ(alice.signIn(server_.url(), "alice", server_.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(a.waitFor("signed_in"));
  Events b;
  PcServerClient bob;
  b.attach(bob);
  ASSERT_EQ(bob.signIn(server_.url(), "bob", server_.apiKey(), "dev-b"), 0);
  ASSERT_TRUE(b.waitFor("signed_in"));

  alice.sendToPeer(9999, "lost");
  alice.sendToPeer(bob.myPeerId(), "after");
  ASSERT_TRUE(a.waitFor("error 404 Peer unavailable"));
  ASSERT_TRUE(b.waitFor("message " + std::to_string(alice.myPeerId()) + " after"));
  EXPECT_TRUE(alice.isSignedIn());
  EXPECT_EQ(a.count("disconnected"), 0);
  EXPECT_TRUE(log.contains("PcServerClient: server returned status 404"));
}

TEST_F(PcServerClientTest, RevokedSessionReconnectsWithoutError) {
  Events events;
  PcServerClient client(0.01);
  events.attach(client);
  ASSERT_EQ(client.signIn(server_.url(), "alice", server_.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(events.waitFor("signed_in"));
  const int firstId = client.myPeerId();
  // A new sign-in of the same device revokes the client's session: its next
  // wait request is answered 401.
  const std::string answer = server_.rawExchange("GET /sign_in?other&device_id=dev-a HTTP/1.0\r\nX-Api-Key: " +
                                                 server_.apiKey() + "\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  ASSERT_TRUE(events.waitFor("signed_in", 2)) << Joined(events.all());
  EXPECT_GE(events.count("disconnected"), 1);
  EXPECT_EQ(events.count("error"), 0);
  EXPECT_NE(client.myPeerId(), firstId);
}

TEST_F(PcServerClientTest, FullOutboxReconnects) {
  Events a;
  PcServerClient alice(0.01);
  a.attach(alice);
  ASSERT_EQ(alice.signIn(server_.url(), "alice", server_.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(a.waitFor("signed_in"));
  Events b;
  PcServerClient bob;
  b.attach(bob);
  ASSERT_EQ(bob.signIn(server_.url(), "bob", server_.apiKey(), "dev-b"), 0);
  ASSERT_TRUE(b.waitFor("signed_in"));
  // Posted faster than one request can finish: one under way, 256 queued,
  // the next overflows.
  for (int i = 0; i < 400; ++i) alice.sendToPeer(bob.myPeerId(), "m" + std::to_string(i));
  ASSERT_TRUE(a.waitFor("disconnected"));
  ASSERT_TRUE(a.waitFor("signed_in", 2));
  EXPECT_EQ(a.count("error"), 0);
}

TEST(PcServerClientTiming, WatchdogReconnectsWhenServerStaysSilent) {
  PeerServerProcess server(ORVAN_PEER_SERVER, {/*waitTimeoutMs=*/60000, /*peerTimeoutMs=*/60000});
  ASSERT_TRUE(server.started()) << server.startError();
  // 45 s without a 200 answer become 450 ms.
  Events events;
  PcServerClient client(0.01);
  events.attach(client);
  ASSERT_EQ(client.signIn(server.url(), "alice", server.apiKey(), "dev-a"), 0);
  ASSERT_TRUE(events.waitFor("signed_in"));
  ASSERT_TRUE(events.waitFor("disconnected", 1, 20s));
  ASSERT_TRUE(events.waitFor("signed_in", 2, 20s)) << Joined(events.all());
}

TEST(PcServerClientTiming, ReconnectDelaysDoubleUpToSixtySeconds) {
  const std::pair<int32_t, int64_t> cases[] = {{0, 1000},  {1, 2000},  {2, 4000},  {3, 8000},   {4, 16000},
                                               {5, 32000}, {6, 60000}, {7, 60000}, {40, 60000}, {-1, 1000}};
  for (const auto& [attempt, ms] : cases) {
    EXPECT_EQ(PcServerReconnectDelayMs(attempt, 0), ms) << attempt;
    EXPECT_EQ(PcServerReconnectDelayMs(attempt, 1999), ms + 999) << attempt;
  }
}

// Answers every connection with one scripted response, then closes it.
class ScriptedResponder {
 public:
  explicit ScriptedResponder(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ScriptedResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(PcServerClientResponses, BadSignInAnswersEndWithoutReconnect) {
  struct Case {
    const char* label;
    std::string response;
    std::vector<std::string> events;
  } cases[] = {
      {"negative length", "HTTP/1.0 200 OK\r\nPragma: 3\r\nX-Session-Token: t\r\nContent-Length: -5\r\n\r\nabc",
       {"disconnected"}},
      {"length without digits", "HTTP/1.0 200 OK\r\nPragma: 3\r\nX-Session-Token: t\r\nContent-Length: x\r\n\r\n",
       {"disconnected"}},
      {"body over 1 MiB", "HTTP/1.0 200 OK\r\nPragma: 3\r\nX-Session-Token: t\r\nContent-Length: 1048577\r\n\r\n",
       {"disconnected"}},
      {"no session token", "HTTP/1.0 200 OK\r\nPragma: 3\r\nContent-Length: 0\r\n\r\n",
       {"disconnected", "error 400 Server requires protocol v2"}},
  };
  for (const Case& c : cases) {
    ScriptedResponder responder(c.response);
    Events events;
    PcServerClient client(0.01);
    events.attach(client);
    ASSERT_EQ(client.signIn(responder.url(), "alice", "k", "dev"), 0) << c.label;
    ASSERT_TRUE(events.waitFor("disconnected")) << c.label;
    std::this_thread::sleep_for(100ms);  // a reconnect would come within 20 ms
    EXPECT_EQ(events.all(), c.events) << c.label;
    EXPECT_EQ(responder.connections(), 1) << c.label;
    EXPECT_FALSE(client.isSignedIn()) << c.label;
  }
}

TEST(PcServerClientResponses, SignInListSkipsOwnAndUnterminatedEntries) {
  const std::string body = "alice,3,1\nbob,7,1\r\ncarol,9,0";
  ScriptedResponder responder("HTTP/1.0 200 OK\r\nPragma: 7\r\nX-Session-Token: tok\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  Events events;
  PcServerClient client;
  events.attach(client);
  ASSERT_EQ(client.signIn(responder.url(), "bob", "k", "dev"), 0);
  ASSERT_TRUE(events.waitFor("signed_in"));
  const std::vector<std::string> all = events.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "list alice/3/1");
  EXPECT_EQ(all[1], "signed_in 7");
  client.close();
}

}  // namespace
}  // namespace orvan
