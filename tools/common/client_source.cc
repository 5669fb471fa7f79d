#include "client_source.h"

#include <arpa/inet.h>

#include <cstring>

namespace orvan::internal {
namespace {

constexpr size_t kIpv6PrefixBytes = 8;  // a /64
constexpr size_t kMappedIpv4Offset = 12;

}  // namespace

std::string ClientSource(const std::string& address) {
  // A link-local address carries its interface after '%'.
  const std::string bare = address.substr(0, address.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v6.s6_addr[kMappedIpv4Offset], text, sizeof text)) return text;
    return address;
  }
  std::memset(&v6.s6_addr[kIpv6PrefixBytes], 0, sizeof v6.s6_addr - kIpv6PrefixBytes);
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

}  // namespace orvan::internal
