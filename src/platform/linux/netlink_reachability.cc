// Reachability on Linux: the internet is reachable while some IPv4 or IPv6
// default route leaves through an interface that is up and has carrier. A
// route-netlink socket subscribed to link and route changes wakes a watcher
// thread, which re-reads links and routes and applies the reachability rule.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/webrtc_compat.h"
#include "platform/network_reachability.h"

namespace orvan::internal {

namespace {

constexpr size_t kReceiveBufferBytes = 64 * 1024;
// A dump the kernel does not finish in this time counts as unreadable.
constexpr int kDumpTimeoutMs = 2000;

struct RouteRequest {
  nlmsghdr header;
  rtgenmsg body;
};

int OpenRouteSocket(unsigned groups) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Calls `onMessage` for every message of the kernel's answer to a dump
// request. False when the dump could not be read whole.
template <typename OnMessage>
bool Dump(int fd, uint16_t type, uint32_t seq, OnMessage onMessage) {
  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return false;
  }
  std::vector<char> buffer(kReceiveBufferBytes);
  while (true) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (message.msg_flags & MSG_TRUNC)) return false;
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      onMessage(*header);
    }
  }
}

// Interfaces that are up and have carrier.
std::optional<std::set<int>> ReadUsableInterfaces(int fd, uint32_t seq) {
  std::set<int> usable;
  const bool ok = Dump(fd, RTM_GETLINK, seq, [&](const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
      return;
    }
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
    if ((link->ifi_flags & IFF_UP) && (link->ifi_flags & IFF_RUNNING)) usable.insert(link->ifi_index);
  });
  if (!ok) return std::nullopt;
  return usable;
}

// Output interfaces of the IPv4 and IPv6 unicast default routes.
std::optional<std::set<int>> ReadDefaultRouteInterfaces(int fd, uint32_t seq) {
  std::set<int> interfaces;
  const bool ok = Dump(fd, RTM_GETROUTE, seq, [&](const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
      return;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&header));
    if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) ||
        route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST ||
        route->rtm_table == RT_TABLE_LOCAL) {
      return;
    }
    int length = static_cast<int>(RTM_PAYLOAD(&header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(attribute), sizeof index);
        interfaces.insert(index);
      } else if (attribute->rta_type == RTA_MULTIPATH) {
        auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
        int left = static_cast<int>(RTA_PAYLOAD(attribute));
        while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= left) {
          interfaces.insert(hop->rtnh_ifindex);
          left -= RTNH_ALIGN(hop->rtnh_len);
          hop = RTNH_NEXT(hop);
        }
      }
    }
  });
  if (!ok) return std::nullopt;
  return interfaces;
}

class NetlinkReachability : public INetworkReachability {
 public:
  NetlinkReachability() {
    querySocket_ = OpenRouteSocket(0);
    if (querySocket_ < 0) {
      RTC_LOG(LS_WARNING) << "NetworkReachability: SCNetworkReachability unavailable, reporting "
                             "available";
      return;
    }
    timeval timeout{kDumpTimeoutMs / 1000, (kDumpTimeoutMs % 1000) * 1000};
    setsockopt(querySocket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Subscribe before the first reading so that no change falls in between.
    eventSocket_ = OpenRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (const std::optional<bool> now = readReachable()) tracker_.seed(*now);
    if (eventSocket_ < 0 || !startWatching()) {
      RTC_LOG(LS_WARNING)
          << "NetworkReachability: could not schedule reachability callback; value will not update";
    }
  }

  ~NetlinkReachability() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {eventSocket_, querySocket_, wakeFd_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool available() const override { return tracker_.available(); }
  int64_t changeCount() const override { return tracker_.changeCount(); }

 private:
  bool startWatching() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Runs on the watcher thread until the destructor wakes it.
  void watch() {
    pollfd fds[2] = {{eventSocket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      drainEvents();
      if (const std::optional<bool> now = readReachable()) tracker_.update(*now);
    }
  }

  // The events only say that something changed; one re-read covers them all,
  // including those lost to a receive-buffer overrun.
  void drainEvents() {
    std::vector<char> buffer(kReceiveBufferBytes);
    while (true) {
      const ssize_t n = recv(eventSocket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      return;
    }
  }

  std::optional<bool> readReachable() {
    const std::optional<std::set<int>> usable = ReadUsableInterfaces(querySocket_, ++seq_);
    if (!usable) return std::nullopt;
    const std::optional<std::set<int>> defaults = ReadDefaultRouteInterfaces(querySocket_, ++seq_);
    if (!defaults) return std::nullopt;
    ReachabilityFlags flags;
    for (int index : *defaults) flags.reachable = flags.reachable || usable->count(index) > 0;
    return IsReachabilityAvailable(flags);
  }

  ReachabilityTracker tracker_;
  int querySocket_ = -1;  // dumps; used by the constructor, then the watcher thread
  int eventSocket_ = -1;  // change notifications
  int wakeFd_ = -1;       // stops the watcher thread
  uint32_t seq_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<INetworkReachability> CreatePlatformNetworkReachability() {
  return std::make_unique<NetlinkReachability>();
}

}  // namespace orvan::internal
