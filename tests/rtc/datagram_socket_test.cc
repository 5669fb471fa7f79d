// The network thread's UDP sockets: what they save must not change what the
// socket layer above them sees (addresses, arrival times of media, buffer
// sizes).
#include "rtc/datagram_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/network_socket_server.h"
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
    if (socket) EXPECT_EQ(socket->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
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

}  // namespace
}  // namespace orvan::internal
