// The send queue of the network thread's UDP sockets against a kernel played
// by the test: what it hands over per system call, in which order, and what
// it does when the kernel has no room or refuses a datagram.
#include "rtc/datagram_queue.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace orvan::internal {
namespace {

// One datagram as the far end would see it.
struct Datagram {
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Datagram&) const = default;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Datagram Make(uint16_t port, size_t size, uint8_t tag) {
  std::vector<uint8_t> bytes(size, tag);
  if (size > 0) bytes[size - 1] = static_cast<uint8_t>(size);
  return {port, std::move(bytes)};
}

// Takes messages as sendmmsg would and cuts segmented ones into datagrams.
// `verdict` says, per call, how many messages it takes (the rest of the
// contract: -1 with errno when it takes none).
class FakeKernel {
 public:
  std::function<int(const std::vector<mmsghdr>&)> verdict = [](const auto& messages) {
    return static_cast<int>(messages.size());
  };

  int send(mmsghdr* messages, unsigned count) {
    ++calls;
    std::vector<mmsghdr> batch(messages, messages + count);
    const int taken = verdict(batch);
    for (int i = 0; i < taken; ++i) deliver(batch[static_cast<size_t>(i)].msg_hdr);
    return taken;
  }

  static bool segmented(const mmsghdr& message) { return message.msg_hdr.msg_controllen > 0; }

  int calls = 0;
  int segmentedSends = 0;
  std::vector<Datagram> delivered;

 private:
  void deliver(const msghdr& header) {
    const auto* to = static_cast<const sockaddr_in*>(header.msg_name);
    const uint16_t port = to != nullptr ? ntohs(to->sin_port) : 0;
    const auto* bytes = static_cast<const uint8_t*>(header.msg_iov[0].iov_base);
    const size_t total = header.msg_iov[0].iov_len;
    size_t segment = total;
    if (header.msg_controllen > 0) {
      const cmsghdr* control = CMSG_FIRSTHDR(&header);
      EXPECT_EQ(control->cmsg_level, IPPROTO_UDP);
      EXPECT_EQ(control->cmsg_type, UDP_SEGMENT);
      uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(control), sizeof(size));
      segment = size;
      ++segmentedSends;
    }
    for (size_t offset = 0; offset < total || total == 0; offset += segment) {
      const size_t size = std::min(segment, total - offset);
      delivered.push_back({port, std::vector<uint8_t>(bytes + offset, bytes + offset + size)});
      if (total == 0) break;
    }
  }
};

void Push(DatagramQueue& queue, const Datagram& datagram) {
  const sockaddr_in to = Loopback(datagram.port);
  queue.push(datagram.bytes.data(), datagram.bytes.size(), reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
}

DatagramQueue::Flush Flush(DatagramQueue& queue, FakeKernel& kernel) {
  return queue.flush([&](mmsghdr* messages, unsigned count) { return kernel.send(messages, count); });
}

// Whatever the mix, the far end sees the same datagrams in the same order,
// and runs of equal datagrams to one address go out segmented.
TEST(DatagramQueueTest, EveryMixArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<Datagram> datagrams;
    int segmentedSends;  // expected
  };
  std::vector<Datagram> equal;
  for (int i = 0; i < 40; ++i) equal.push_back(Make(1000, 1200, static_cast<uint8_t>(i)));
  std::vector<Datagram> shorterLast = equal;
  shorterLast.push_back(Make(1000, 300, 99));
  shorterLast.push_back(Make(1000, 1200, 100));  // a new run
  shorterLast.push_back(Make(1000, 1200, 101));
  std::vector<Datagram> twoPeers;
  for (int i = 0; i < 12; ++i) twoPeers.push_back(Make(i < 6 ? 1000 : 2000, 500, static_cast<uint8_t>(i)));
  std::vector<Datagram> growing;
  for (int i = 0; i < 10; ++i) growing.push_back(Make(1000, 100 + 10 * i, static_cast<uint8_t>(i)));
  std::vector<Datagram> many;  // more than one system call's worth
  for (int i = 0; i < 150; ++i) many.push_back(Make(1000, 1200, static_cast<uint8_t>(i)));
  const Case cases[] = {
      {"one", {Make(1000, 80, 1)}, 0},
      {"empty datagram", {Make(1000, 0, 0), Make(1000, 0, 0)}, 0},
      {"equal", equal, 1},
      {"shorter last ends a run", shorterLast, 2},
      {"two peers", twoPeers, 2},
      {"growing sizes", growing, 0},
      {"many", many, 3},  // 51 + 51 + 48: the bytes of one send are capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramQueue queue;
    FakeKernel kernel;
    for (const Datagram& datagram : c.datagrams) Push(queue, datagram);
    const DatagramQueue::Flush result = Flush(queue, kernel);
    EXPECT_FALSE(result.blocked);
    EXPECT_EQ(result.dropped, 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(kernel.delivered, c.datagrams);
    EXPECT_EQ(kernel.segmentedSends, c.segmentedSends);
  }
}

// A route without segmentation: the refused run goes again datagram by
// datagram, and later flushes no longer try.
TEST(DatagramQueueTest, RefusedSegmentationFallsBackToSingleDatagrams) {
  for (int error : {EIO, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    DatagramQueue queue;
    FakeKernel kernel;
    int refusals = 0;
    kernel.verdict = [&](const std::vector<mmsghdr>& messages) {
      for (size_t i = 0; i < messages.size(); ++i) {
        if (!FakeKernel::segmented(messages[i])) continue;
        if (i > 0) return static_cast<int>(i);
        ++refusals;
        errno = error;
        return -1;
      }
      return static_cast<int>(messages.size());
    };
    std::vector<Datagram> sent = {Make(1000, 90, 0)};
    for (int i = 1; i < 20; ++i) sent.push_back(Make(1000, 1000, static_cast<uint8_t>(i)));
    for (const Datagram& datagram : sent) Push(queue, datagram);
    EXPECT_EQ(Flush(queue, kernel).dropped, 0);
    EXPECT_EQ(kernel.delivered, sent);
    EXPECT_EQ(refusals, 1);
    EXPECT_FALSE(queue.segmenting());

    for (const Datagram& datagram : sent) Push(queue, datagram);
    Flush(queue, kernel);
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(kernel.delivered.size(), 2 * sent.size());
  }
}

// No room in the kernel: what was not taken stays, in order, for the next
// flush; a datagram refused for good is dropped and the rest still go.
TEST(DatagramQueueTest, NoRoomKeepsTheRestAndARefusedDatagramIsDropped) {
  DatagramQueue queue;
  queue.setSegmenting(false);
  FakeKernel kernel;
  std::vector<Datagram> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(Make(1000, 100 + i, static_cast<uint8_t>(i)));
  for (const Datagram& datagram : sent) Push(queue, datagram);

  int room = 4;
  kernel.verdict = [&](const std::vector<mmsghdr>& messages) {
    if (room == 0) {
      errno = EAGAIN;
      return -1;
    }
    const int taken = std::min(room, static_cast<int>(messages.size()));
    room -= taken;
    return taken;
  };
  DatagramQueue::Flush result = Flush(queue, kernel);
  EXPECT_TRUE(result.blocked);
  EXPECT_EQ(result.error, EAGAIN);
  EXPECT_EQ(queue.size(), 6u);
  EXPECT_EQ(kernel.delivered, std::vector<Datagram>(sent.begin(), sent.begin() + 4));

  // Room again, but the kernel refuses the sixth datagram for good.
  int calls = 0;
  kernel.verdict = [&](const std::vector<mmsghdr>& messages) {
    if (++calls == 2) {
      errno = ENETUNREACH;
      return -1;
    }
    return calls == 1 ? 1 : static_cast<int>(messages.size());
  };
  result = Flush(queue, kernel);
  EXPECT_FALSE(result.blocked);
  EXPECT_EQ(result.dropped, 1);
  EXPECT_EQ(result.error, ENETUNREACH);
  EXPECT_TRUE(queue.empty());
  std::vector<Datagram> expected = sent;
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(kernel.delivered, expected);
}

}  // namespace
}  // namespace orvan::internal
