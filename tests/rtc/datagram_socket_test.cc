// The network thread's UDP sockets: what they save must not change what the
// socket layer above them sees (addresses, arrival times of media, buffer
// sizes).
#include "rtc/datagram_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/network_socket_server.h"
#include "rtc/network_thread.h"
#include "rtc_base/async_udp_socket.h"
#include "rtc_base/event.h"
#include "rtc_base/thread.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kArrivalSlackMicros = 5 * kMicrosPerSecond;

int64_t WallClockMicros() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return kMicrosPerSecond * now.tv_sec + now.tv_usec;
}

class DatagramSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<rtc::Socket> boundSocket() {
    std::unique_ptr<rtc::Socket> socket(server_.CreateSocket(AF_INET, SOCK_DGRAM));
    EXPECT_NE(socket, nullptr);
    if (socket) {
      EXPECT_EQ(socket->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
    }
    return socket;
  }

  NetworkSocketServer server_;
};

TEST_F(DatagramSocketTest, UdpSocketsAreDatagramSocketsAndOthersAreNot) {
  std::unique_ptr<rtc::Socket> udp(server_.CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> tcp(server_.CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  EXPECT_NE(dynamic_cast<DatagramSocket*>(udp.get()), nullptr);
  EXPECT_EQ(dynamic_cast<DatagramSocket*>(tcp.get()), nullptr);
}

TEST_F(DatagramSocketTest, LocalAddressIsTheBoundOneAndGoesWithClose) {
  auto socket = boundSocket();
  const rtc::SocketAddress first = socket->GetLocalAddress();
  EXPECT_EQ(first.ipaddr(), rtc::IPAddress(INADDR_LOOPBACK));
  EXPECT_NE(first.port(), 0);
  EXPECT_EQ(socket->GetLocalAddress(), first);
  socket->Close();
  EXPECT_TRUE(socket->GetLocalAddress().IsNil());
}

// Media keeps the kernel's arrival time; DTLS records (the data channel)
// get none and are stamped by the reader instead.
TEST_F(DatagramSocketTest, OnlyDatagramsThatMayCarryMediaGetTheKernelArrivalTime) {
  auto sender = boundSocket();
  auto receiver = boundSocket();
  const rtc::SocketAddress to = receiver->GetLocalAddress();
  struct Case {
    uint8_t firstByte;
    bool kernelTime;
  };
  const Case cases[] = {
      {0x80, true},   // RTP
      {0x00, true},   // STUN
      {0x40, true},   // TURN channel data
      {0x17, false},  // DTLS application data
      {0x16, false},  // DTLS handshake
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.firstByte));
    const std::vector<uint8_t> datagram(64, c.firstByte);
    ASSERT_EQ(sender->SendTo(datagram.data(), datagram.size(), to), 64);
    std::vector<uint8_t> buffer(2048);
    rtc::SocketAddress from;
    int64_t arrival = 0;
    int received = -1;
    for (int tries = 0; tries < 1000 && received < 0; ++tries) {
      received = receiver->RecvFrom(buffer.data(), buffer.size(), &from, &arrival);
      if (received < 0) usleep(1000);
    }
    ASSERT_EQ(received, 64);
    EXPECT_EQ(from, sender->GetLocalAddress());
    if (c.kernelTime) {
      EXPECT_NEAR(static_cast<double>(arrival), static_cast<double>(WallClockMicros()),
                  static_cast<double>(kArrivalSlackMicros));
    } else {
      EXPECT_EQ(arrival, -1);
    }
  }
}

TEST_F(DatagramSocketTest, BufferRequestsBelowTheFloorDoNotShrinkTheBuffers) {
  auto socket = boundSocket();
  for (auto option : {rtc::Socket::OPT_RCVBUF, rtc::Socket::OPT_SNDBUF}) {
    int initial = 0;
    ASSERT_EQ(socket->GetOption(option, &initial), 0);
    ASSERT_EQ(socket->SetOption(option, 4096), 0);
    int after = 0;
    ASSERT_EQ(socket->GetOption(option, &after), 0);
    EXPECT_EQ(after, initial);
    EXPECT_GT(after, 2 * 4096);
  }
}

// Collects what an AsyncUDPSocket hands up, on its thread.
class Collector : public sigslot::has_slots<> {
 public:
  void onPacket(rtc::AsyncPacketSocket*, const char* data, size_t size,
                const rtc::SocketAddress&, const int64_t&) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(data, data + size);
  }
  std::vector<std::vector<uint8_t>> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

// A backlog larger than one wake-up reads reaches the socket layer whole and
// in order, on a real network thread.
TEST(DatagramSocketBurstTest, ABacklogArrivesWholeAndInOrder) {
  constexpr int kDatagrams = 3 * kMaxReadsPerWakeUp + 5;
  rtc::Thread network(std::make_unique<NetworkSocketServer>());
  ASSERT_TRUE(network.Start());
  Collector collector;
  std::unique_ptr<rtc::AsyncUDPSocket> receiver;
  network.BlockingCall([&] {
    receiver.reset(rtc::AsyncUDPSocket::Create(network.socketserver(),
                                               rtc::SocketAddress("127.0.0.1", 0)));
    if (receiver) receiver->SignalReadPacket.connect(&collector, &Collector::onPacket);
  });
  ASSERT_NE(receiver, nullptr);
  const rtc::SocketAddress to = receiver->GetLocalAddress();

  // The network thread waits while the backlog builds up.
  rtc::Event release;
  network.PostTask([&release] { release.Wait(rtc::Event::kForever); });
  NetworkSocketServer senderServer;
  std::unique_ptr<rtc::Socket> sender(senderServer.CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_NE(sender, nullptr);
  for (int i = 0; i < kDatagrams; ++i) {
    // A DTLS-looking first byte, then the sequence number and a length that varies.
    std::vector<uint8_t> datagram(20 + i % 7, static_cast<uint8_t>(i));
    datagram[0] = 0x17;
    ASSERT_EQ(sender->SendTo(datagram.data(), datagram.size(), to),
              static_cast<int>(datagram.size()));
  }
  release.Set();

  ASSERT_TRUE(test::WaitUntil([&] { return collector.packets().size() >= kDatagrams; }));
  const auto packets = collector.packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(packets[i].size(), static_cast<size_t>(20 + i % 7)) << i;
    EXPECT_EQ(packets[i][1], static_cast<uint8_t>(i)) << i;
  }
  network.BlockingCall([&] { receiver.reset(); });
  network.Stop();
}


// A plain kernel socket on loopback that the test reads itself.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(const std::string& ip) {
    const rtc::SocketAddress wanted(ip, 0);
    fd_ = ::socket(wanted.family(), SOCK_DGRAM, 0);
    sockaddr_storage address{};
    const socklen_t size = static_cast<socklen_t>(wanted.ToSockAddrStorage(&address));
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) return;
    socklen_t bound = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &bound);
    rtc::SocketAddressFromSockAddrStorage(address, &address_);
  }
  ~LoopbackReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return address_.port() != 0; }
  const rtc::SocketAddress& address() const { return address_; }

  // The next datagram, or none once `timeoutMs` passed without one.
  std::optional<std::vector<uint8_t>> receive(int timeoutMs = 10000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return std::nullopt;
    std::vector<uint8_t> datagram(64 * 1024);
    const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (size < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(size));
    return datagram;
  }

  // Sends to `to` from this socket.
  void sendTo(const rtc::SocketAddress& to, const std::vector<uint8_t>& datagram) {
    sockaddr_storage address{};
    const socklen_t size = static_cast<socklen_t>(to.ToSockAddrStorage(&address));
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), size);
  }

 private:
  int fd_ = -1;
  rtc::SocketAddress address_;
};

// The i-th test datagram: its number up front, a size that varies in runs.
std::vector<uint8_t> Numbered(int i, size_t size) {
  std::vector<uint8_t> datagram(size, static_cast<uint8_t>(i * 7));
  datagram[0] = 0x17;
  datagram[1] = static_cast<uint8_t>(i);
  datagram[2] = static_cast<uint8_t>(i >> 8);
  return datagram;
}

// A network thread and the UDP sockets the test made on it.
class BatchedSendTest : public ::testing::Test {
 protected:
  explicit BatchedSendTest(int span = 1) : thread_(std::make_unique<NetworkSocketServer>(span)) {}
  void SetUp() override { ASSERT_TRUE(thread_.Start()); }
  void TearDown() override {
    thread_.BlockingCall([&] { sockets_.clear(); });
    thread_.Stop();
  }

  NetworkSocketServer& server() { return *static_cast<NetworkSocketServer*>(thread_.socketserver()); }

  // A socket bound to `ip`, made on the network thread (null if it cannot).
  rtc::Socket* bound(const std::string& ip, std::unique_ptr<rtc::Socket> made = nullptr) {
    return thread_.BlockingCall([&]() -> rtc::Socket* {
      std::unique_ptr<rtc::Socket> socket =
          made ? std::move(made)
               : std::unique_ptr<rtc::Socket>(server().CreateSocket(rtc::SocketAddress(ip, 0).family(),
                                                                     SOCK_DGRAM));
      if (!socket || socket->Bind(rtc::SocketAddress(ip, 0)) != 0) return nullptr;
      sockets_.push_back(std::move(socket));
      return sockets_.back().get();
    });
  }

  NetworkThread thread_;
  std::vector<std::unique_ptr<rtc::Socket>> sockets_;
};

// One task's sends to two peers, more than one queue's worth, in runs of
// equal datagrams and odd sizes between: each peer gets its own whole and in
// order, and nothing leaves before the task ends or the queue is full.
TEST_F(BatchedSendTest, ATaskSendsArriveWholeAndInOrder) {
  constexpr int kDatagrams = 3 * static_cast<int>(kMaxQueuedDatagrams) + 7;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    LoopbackReceiver first(ip);
    LoopbackReceiver second(ip);
    rtc::Socket* sender = bound(ip);
    if (!first.ok() || !second.ok() || sender == nullptr) GTEST_SKIP() << ip << " is not usable here";

    std::vector<std::vector<uint8_t>> expected[2];
    bool heldBack = false;
    thread_.BlockingCall([&] {
      for (int i = 0; i < kDatagrams; ++i) {
        const int peer = (i / 30) % 2;
        // Small enough for a default receive buffer to hold them all.
        const auto datagram = Numbered(i, i % 10 == 9 ? 200 + i : 600);
        const rtc::SocketAddress& to = peer == 0 ? first.address() : second.address();
        ASSERT_EQ(sender->SendTo(datagram.data(), datagram.size(), to),
                  static_cast<int>(datagram.size()));
        expected[peer].push_back(datagram);
        if (i == 0) heldBack = !first.receive(0).has_value();
      }
    });
    EXPECT_TRUE(heldBack);
    LoopbackReceiver* receivers[2] = {&first, &second};
    for (int peer = 0; peer < 2; ++peer) {
      for (size_t i = 0; i < expected[peer].size(); ++i) {
        const auto got = receivers[peer]->receive();
        ASSERT_TRUE(got.has_value()) << peer << " " << i;
        ASSERT_EQ(*got, expected[peer][i]) << peer << " " << i;
      }
      EXPECT_FALSE(receivers[peer]->receive(50).has_value());
    }
  }
}

// Runs sent segmented between two of these sockets may be read coalesced
// (UDP GRO): the socket layer above still gets every datagram on its own,
// whole and in order.
TEST_F(BatchedSendTest, CoalescedRunsReachTheReaderOneDatagramAtATime) {
  constexpr int kDatagrams = 2 * static_cast<int>(kMaxQueuedDatagrams) + 9;
  Collector collector;
  std::unique_ptr<rtc::AsyncUDPSocket> receiver;
  rtc::Socket* sender = bound("127.0.0.1");
  ASSERT_NE(sender, nullptr);
  thread_.BlockingCall([&] {
    receiver.reset(rtc::AsyncUDPSocket::Create(&server(), rtc::SocketAddress("127.0.0.1", 0)));
    if (receiver) receiver->SignalReadPacket.connect(&collector, &Collector::onPacket);
  });
  ASSERT_NE(receiver, nullptr);

  std::vector<std::vector<uint8_t>> sent;
  thread_.BlockingCall([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      sent.push_back(Numbered(i, i % 16 == 15 ? 100 + i : 700));
      sender->SendTo(sent.back().data(), sent.back().size(), receiver->GetLocalAddress());
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return collector.packets().size() >= sent.size(); }));
  EXPECT_EQ(collector.packets(), sent);
  thread_.BlockingCall([&] { receiver.reset(); });
}

// Answers every datagram it reads with the same bytes, from its readable event.
struct Echo : sigslot::has_slots<> {
  void onRead(rtc::Socket* socket) {
    std::vector<uint8_t> buffer(2048);
    rtc::SocketAddress from;
    const int size = socket->RecvFrom(buffer.data(), buffer.size(), &from, nullptr);
    if (size > 0) socket->SendTo(buffer.data(), static_cast<size_t>(size), from);
  }
};

// A lone datagram goes when the task that sent it returns, not when the
// thread next sleeps (the next task here holds it); a reply sent while the
// socket handles a readable event goes when that event is handled.
TEST_F(BatchedSendTest, ALoneDatagramLeavesWhenItsTaskOrEventEnds) {
  LoopbackReceiver peer("127.0.0.1");
  rtc::Socket* socket = bound("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(socket, nullptr);

  const auto lone = Numbered(1, 100);
  rtc::Event release;
  thread_.PostTask([&] { socket->SendTo(lone.data(), lone.size(), peer.address()); });
  thread_.PostTask([&] { release.Wait(rtc::Event::kForever); });
  const auto got = peer.receive();
  release.Set();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, lone);

  Echo echo;
  thread_.BlockingCall([&] { socket->SignalReadEvent.connect(&echo, &Echo::onRead); });
  const auto ping = Numbered(2, 60);
  peer.sendTo(socket->GetLocalAddress(), ping);
  const auto reply = peer.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ping);
  thread_.BlockingCall([&] { socket->SignalReadEvent.disconnect(&echo); });
}

// Datagrams of consecutive tasks leave together, three tasks' worth here: a
// lone one waits through the task after it but not for the thread's sleep,
// and three tasks' go once the third ends, while the fourth still runs.
class SpannedSendTest : public BatchedSendTest {
 protected:
  SpannedSendTest() : BatchedSendTest(3) {}
};

TEST_F(SpannedSendTest, DatagramsOfConsecutiveTasksLeaveTogether) {
  LoopbackReceiver peer("127.0.0.1");
  rtc::Socket* socket = bound("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(socket, nullptr);
  // Tasks posted while a holding task runs are queued at once behind it, so
  // the thread does not sleep between them.
  rtc::Event gates[4];
  // A failed check leaves no task held for the teardown to wait on, and no
  // task still waking from a gate when the gates go.
  struct OpenAll {
    rtc::Event* gates;
    rtc::Thread& thread;
    ~OpenAll() {
      for (int i = 0; i < 4; ++i) gates[i].Set();
      thread.BlockingCall([] {});
    }
  } openAll{gates, thread_};
  rtc::Event holding;
  const auto hold = [&](rtc::Event& gate) {
    thread_.PostTask([&] {
      holding.Set();
      gate.Wait(rtc::Event::kForever);
    });
  };
  const auto held = [&] { return holding.Wait(webrtc::TimeDelta::Seconds(10)); };
  const auto send = [&](const std::vector<uint8_t>& datagram) {
    thread_.PostTask([&, datagram] { socket->SendTo(datagram.data(), datagram.size(), peer.address()); });
  };

  const auto lone = Numbered(1, 100);
  hold(gates[0]);
  ASSERT_TRUE(held());
  send(lone);
  hold(gates[1]);
  gates[0].Set();
  ASSERT_TRUE(held());
  EXPECT_FALSE(peer.receive(200).has_value());
  gates[1].Set();
  const auto got = peer.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, lone);

  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(Numbered(10 + i, 300 + i));
  hold(gates[2]);
  ASSERT_TRUE(held());
  for (const auto& datagram : sent) send(datagram);
  hold(gates[3]);
  gates[2].Set();
  ASSERT_TRUE(held());
  for (const auto& datagram : sent) {
    const auto arrived = peer.receive();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(*arrived, datagram);
  }
  gates[3].Set();
}

// The span counts tasks. A reply sent while a socket handles a readable event
// leaves when that event is handled, as with no span: the thread goes back to
// sleep between events without returning from its wait, so a reply left
// queued stayed there until the next packet or task woke it, which on a quiet
// connection (a STUN answer, an SCTP acknowledgement) may be seconds or never.
TEST_F(SpannedSendTest, AReplyToAReadableEventLeavesBeforeTheThreadSleepsAgain) {
  LoopbackReceiver peer("127.0.0.1");
  rtc::Socket* socket = bound("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(socket, nullptr);
  Echo echo;
  thread_.BlockingCall([&] { socket->SignalReadEvent.connect(&echo, &Echo::onRead); });
  for (int i = 0; i < 3; ++i) {
    const auto ping = Numbered(20 + i, 60 + i);
    peer.sendTo(socket->GetLocalAddress(), ping);
    const auto reply = peer.receive();
    ASSERT_TRUE(reply.has_value()) << "reply " << i << " held on the network thread";
    EXPECT_EQ(*reply, ping);
  }
  thread_.BlockingCall([&] { socket->SignalReadEvent.disconnect(&echo); });
}

// Plays a kernel whose buffer fills: takes `room` messages (all when
// negative), then answers EAGAIN until given room again.
class CrampedSocket : public DatagramSocket {
 public:
  using DatagramSocket::DatagramSocket;
  std::atomic<int> room{-1};

 protected:
  int sendBatch(mmsghdr* messages, unsigned count) override {
    const int left = room.load();
    if (left == 0) {
      errno = EAGAIN;
      return -1;
    }
    if (left > 0) count = std::min(count, static_cast<unsigned>(left));
    const int sent = DatagramSocket::sendBatch(messages, count);
    if (left > 0 && sent > 0) room -= sent;
    return sent;
  }
};

struct WriteEvents : sigslot::has_slots<> {
  void onWrite(rtc::Socket*) { ++count; }
  std::atomic<int> count{0};
};

// A full kernel buffer: what was reported sent stays queued and goes first
// once there is room; meanwhile sends fail with EWOULDBLOCK, and the socket
// layer hears it may send again only after the queue is out.
TEST_F(BatchedSendTest, AFullKernelBufferHoldsTheQueueAndRefusesNewSends) {
  LoopbackReceiver peer("127.0.0.1");
  auto* cramped = new CrampedSocket(&server());
  rtc::Socket* socket = thread_.BlockingCall([&] { return cramped->Create(AF_INET, SOCK_DGRAM); })
                            ? bound("127.0.0.1", std::unique_ptr<rtc::Socket>(cramped))
                            : nullptr;
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.ok());
  WriteEvents writes;
  thread_.BlockingCall([&] { socket->SignalWriteEvent.connect(&writes, &WriteEvents::onWrite); });

  // Growing sizes: one datagram per message.
  cramped->room = 4;
  std::vector<std::vector<uint8_t>> accepted;
  thread_.BlockingCall([&] {
    for (int i = 0; i < 10; ++i) {
      accepted.push_back(Numbered(i, 300 + i));
      EXPECT_EQ(socket->SendTo(accepted.back().data(), accepted.back().size(), peer.address()),
                300 + i);
    }
  });
  // A new socket's first writable event may come at any time until now.
  const int writesBefore = writes.count.load();
  const auto refused = Numbered(99, 300);
  thread_.BlockingCall([&] {
    EXPECT_EQ(socket->SendTo(refused.data(), refused.size(), peer.address()), -1);
    EXPECT_EQ(socket->GetError(), EWOULDBLOCK);
  });
  for (int i = 0; i < 4; ++i) {
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, accepted[static_cast<size_t>(i)]) << i;
  }
  EXPECT_FALSE(peer.receive(50).has_value());
  EXPECT_EQ(writes.count.load(), writesBefore);

  cramped->room = -1;
  for (size_t i = 4; i < accepted.size(); ++i) {
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, accepted[i]) << i;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return writes.count.load() > writesBefore; }));
  const auto after = Numbered(100, 300);
  thread_.BlockingCall([&] {
    EXPECT_EQ(socket->SendTo(after.data(), after.size(), peer.address()), 300);
    socket->SignalWriteEvent.disconnect(&writes);
  });
  const auto got = peer.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, after);
  EXPECT_FALSE(peer.receive(50).has_value());
}

}  // namespace
}  // namespace orvan::internal
