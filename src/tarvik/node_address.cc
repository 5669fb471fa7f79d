#include "tarvik/node_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orvan::internal {
namespace {

constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr long kMaxPort = 65535;

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  const long port = std::stol(std::string(text));
  return port >= 1 && port <= kMaxPort;
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// A DNS name, or an IPv4 literal when it is all digits and dots.
bool IsHostNameOrIpv4(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameLength) return false;
  const bool numeric = std::all_of(host.begin(), host.end(),
                                   [](unsigned char c) { return std::isdigit(c) || c == '.'; });
  if (numeric) {
    in_addr v4{};
    return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
  }
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!IsLabel(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIpv6Literal(std::string_view text) {
  in6_addr v6{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &v6) == 1;
}

}  // namespace

bool IsValidNodeAddress(const std::string& address) {
  std::string_view rest(address);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || !IsIpv6Literal(rest.substr(1, close - 1))) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  const size_t colon = rest.find(':');
  host = rest.substr(0, colon);
  if (!IsHostNameOrIpv4(host)) return false;
  return colon == std::string_view::npos || IsPort(rest.substr(colon + 1));
}

}  // namespace orvan::internal
