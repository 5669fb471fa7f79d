#include "listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "wire/terminal_text.h"
#include "tool_log.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxPortDigits = 5;

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

std::string Quoted(const std::string& text) {
  return "'" + wire::EscapeControlBytes(text, wire::LineBreaks::kEscape) + "'";
}

bool ParsePort(const std::string& text, const std::string& whole, unsigned* port,
               std::string* error) {
  if (text.empty()) {
    *error = Quoted(whole) + " has no port after ':' (HOST:PORT, e.g. 127.0.0.1:8080)";
    return false;
  }
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    *error = "port " + Quoted(text) + " is not a number";
    return false;
  }
  const size_t firstNonZero = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - firstNonZero > kMaxPortDigits || std::stoul(text) > kMaxPort) {
    *error = "port " + wire::EscapeControlBytes(text, wire::LineBreaks::kEscape) + " is out of range (0 to " +
             std::to_string(kMaxPort) + ")";
    return false;
  }
  *port = static_cast<unsigned>(std::stoul(text));
  return true;
}

// Splits "HOST:PORT" or "[V6]:PORT"; `bracketed` tells which.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port, bool* bracketed,
                   std::string* error) {
  if (text.empty()) {
    *error = "no address given (HOST:PORT, e.g. 127.0.0.1:8080)";
    return false;
  }
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = Quoted(text) + " has no ']' after the IPv6 address";
      return false;
    }
    if (close + 1 == text.size() || text[close + 1] != ':') {
      *error = Quoted(text) + " has no port after the IPv6 address (e.g. [::1]:8080)";
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    *bracketed = true;
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = Quoted(text) + " has no port (HOST:PORT, e.g. 127.0.0.1:8080)";
    return false;
  }
  if (text.find(':') != colon) {
    *error = Quoted(text) + ": an IPv6 address goes in brackets, e.g. [::1]:8080";
    return false;
  }
  if (colon == 0) {
    *error = Quoted(text) + " has no host before ':' (e.g. 127.0.0.1" + text + ")";
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  *bracketed = false;
  return true;
}

std::string ResolverError(int code, const std::string& host) {
  switch (code) {
    case EAI_NONAME:
      return "unknown host " + Quoted(host);
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_FAMILY:
      return "host " + Quoted(host) + " has no IPv4 or IPv6 address";
    case EAI_SYSTEM:
      return "cannot resolve " + Quoted(host) + ": " + ErrnoText(errno);
    default:
      return "cannot resolve " + Quoted(host) + ": " + gai_strerror(code);
  }
}

}  // namespace

bool ResolveListenAddress(const std::string& text, asio::ip::tcp::endpoint* out,
                          std::string* error) {
  std::string host;
  std::string portText;
  bool bracketed = false;
  unsigned port = 0;
  if (!SplitHostPort(text, &host, &portText, &bracketed, error) ||
      !ParsePort(portText, text, &port, error)) {
    return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
  if (bracketed) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  AddrInfoPtr list(found, freeaddrinfo);
  if (code != 0) {
    *error = bracketed ? "brackets hold an IPv6 address, not " + Quoted(host) : ResolverError(code, host);
    return false;
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && !chosen) chosen = a;
  }
  if (!chosen || chosen->ai_addrlen > out->capacity()) {
    *error = "host " + Quoted(host) + " has no IPv4 or IPv6 address";
    return false;
  }
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  endpoint.resize(chosen->ai_addrlen);
  *out = endpoint;
  return true;
}

}  // namespace orvan::internal
