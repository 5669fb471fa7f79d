// The network thread's UDP sockets: what they save must not change what the
// socket layer above them sees (addresses, arrival times of media, buffer
// sizes).
#include "rtc/datagram_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/network_socket_server.h"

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

}  // namespace
}  // namespace orvan::internal
