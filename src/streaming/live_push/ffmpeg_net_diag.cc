#include "streaming/live_push/ffmpeg_net_diag.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
#include <libavutil/time.h>
}

namespace orvan::internal {
namespace {

// FFmpeg's TCP rules (libavformat tcp and network).
constexpr int64_t kDefaultOpenTimeoutUs = 5'000'000;
constexpr int kParallelAttempts = 3;
constexpr int64_t kNextAttemptDelayUs = 200'000;
// The interrupt callback is asked at least this often while a poll waits.
constexpr int kPollSliceMs = 100;
constexpr size_t kUrlPartBytes = 1024;

const AVClass kTcpClass = {"tcp", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};

// The log context of one trace: it names itself "tcp", as FFmpeg's URL
// context of a TCP connection does, and keeps the URI as its file name.
struct TraceContext {
  const AVClass* avClass = &kTcpClass;
  std::string filename;
};

struct DefaultPort {
  const char* scheme;
  int port;
};
constexpr DefaultPort kDefaultPorts[] = {
    {"rtmp", 1935}, {"rtmpt", 80}, {"rtmps", 443}, {"rtmpts", 443},
    {"http", 80},   {"https", 443}, {"tcp", -1},   {"tls", -1},
};

const char* FamilyName(int family) {
  switch (family) {
    case AF_INET:
      return "IPv4";
    case AF_INET6:
      return "IPv6";
    default:
      return "other";
  }
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool Interrupted(const AVIOInterruptCB* interrupt) {
  return interrupt != nullptr && interrupt->callback != nullptr && interrupt->callback(interrupt->opaque) != 0;
}

struct NumericName {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
};

NumericName NameOf(const addrinfo* address) {
  NumericName name;
  if (getnameinfo(address->ai_addr, address->ai_addrlen, name.host, sizeof name.host, name.port, sizeof name.port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    std::strcpy(name.host, "?");
    std::strcpy(name.port, "?");
  }
  return name;
}

void LogAddressList(void* log, const std::vector<const addrinfo*>& list, const char* title) {
  av_log(log, AV_LOG_DEBUG, "[network] %s:\n", title);
  for (const addrinfo* address : list) {
    const NumericName name = NameOf(address);
    av_log(log, AV_LOG_DEBUG, "[network]   Address %s port %s family=%d(%s)\n", name.host, name.port,
           address->ai_family, FamilyName(address->ai_family));
  }
}

// The first address's family first, then the families alternate while both
// last; within a family the resolver's order stays.
std::vector<const addrinfo*> Interleave(const std::vector<const addrinfo*>& in) {
  std::vector<const addrinfo*> out;
  std::vector<bool> taken(in.size(), false);
  while (out.size() < in.size()) {
    size_t pick = in.size();
    for (size_t i = 0; i < in.size() && pick == in.size(); ++i) {
      if (!taken[i] && (out.empty() || in[i]->ai_family != out.back()->ai_family)) pick = i;
    }
    for (size_t i = 0; i < in.size() && pick == in.size(); ++i) {
      if (!taken[i]) pick = i;
    }
    taken[pick] = true;
    out.push_back(in[pick]);
  }
  return out;
}

int MakeSocket(void* log, int family, int type, int protocol) {
  av_log(log, AV_LOG_DEBUG, "[network] ff_socket: af=%d(%s) type=%d proto=%d\n", family, FamilyName(family), type,
         protocol);
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd == -1 && errno == EINVAL) {
    fd = socket(family, type, protocol);
    if (fd != -1 && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) av_log(log, AV_LOG_DEBUG, "Failed to set close on exec\n");
  }
  if (fd == -1) {
    av_log(log, AV_LOG_DEBUG, "[network] ff_socket: socket() FAILED\n");
    return -1;
  }
  av_log(log, AV_LOG_DEBUG, "[network] ff_socket: created fd=%d\n", fd);
  return fd;
}

struct Attempt {
  int fd = -1;
  const addrinfo* address = nullptr;
  int64_t deadlineUs = 0;
};

// Starts one non-blocking connect: 1 connected at once, 0 in progress, or a
// negative error (the socket is then closed).
int StartAttempt(void* log, const addrinfo* address, int timeoutMs, const AVIOInterruptCB* interrupt, bool noDelay,
                 Attempt* attempt) {
  av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: family=%d(%s) socktype=%d proto=%d timeout_ms=%d\n",
         address->ai_family, FamilyName(address->ai_family), address->ai_socktype, address->ai_protocol, timeoutMs);
  const int fd = MakeSocket(log, address->ai_family, address->ai_socktype, address->ai_protocol);
  if (fd < 0) {
    const int ret = AVERROR(errno);
    av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: ff_socket FAILED, ret=%d\n", ret);
    return ret;
  }
  av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: fd=%d, setting nonblock\n", fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (noDelay) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  attempt->fd = fd;
  attempt->address = address;
  attempt->deadlineUs = av_gettime_relative() + static_cast<int64_t>(timeoutMs) * 1000;
  for (;;) {
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: connect succeeded immediately\n");
      return 1;
    }
    const int ret = AVERROR(errno);
    av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: connect() returned error, ff_neterrno=%d\n", ret);
    if (ret == AVERROR(EINTR)) {
      if (!Interrupted(interrupt)) continue;
      close(fd);
      return AVERROR_EXIT;
    }
    if (ret == AVERROR(EINPROGRESS) || ret == AVERROR(EAGAIN)) {
      av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: connect in progress (non-blocking), good\n");
      return 0;
    }
    av_log(log, AV_LOG_DEBUG, "[network] start_connect_attempt: connect FAILED immediately, ret=%d\n", ret);
    close(fd);
    return ret;
  }
}

// Waits up to `timeoutMs` (at least one look) for socket events, asking the
// interrupt callback between slices: the number of ready sockets,
// AVERROR(ETIMEDOUT), AVERROR_EXIT or the poll's error.
int PollInterrupt(std::vector<pollfd>& fds, int timeoutMs, const AVIOInterruptCB* interrupt) {
  const int64_t endUs = av_gettime_relative() + static_cast<int64_t>(std::max(timeoutMs, 0)) * 1000;
  for (;;) {
    if (Interrupted(interrupt)) return AVERROR_EXIT;
    const int64_t leftMs = (endUs - av_gettime_relative()) / 1000;
    const int sliceMs = static_cast<int>(std::clamp<int64_t>(leftMs, 0, kPollSliceMs));
    const int ready = poll(fds.data(), fds.size(), sliceMs);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return AVERROR(errno);
    if (ready == 0 && leftMs <= kPollSliceMs) return AVERROR(ETIMEDOUT);
  }
}

int ConnectParallel(TraceContext& context, const std::vector<const addrinfo*>& resolved, int timeoutMs, int parallel,
                    const AVIOInterruptCB* interrupt, bool noDelay, int* fd) {
  void* log = &context;
  av_log(log, AV_LOG_DEBUG, "[network] ff_connect_parallel: timeout_ms_per_address=%d parallel=%d\n", timeoutMs,
         parallel);
  parallel = std::min(parallel, kParallelAttempts);
  LogAddressList(log, resolved, "Original list of addresses");
  const std::vector<const addrinfo*> list = Interleave(resolved);
  LogAddressList(log, list, "Interleaved list of addresses");

  std::vector<Attempt> attempts;
  size_t next = 0;
  int lastError = 0;
  int64_t nextStartUs = 0;
  auto closeAllBut = [&](size_t keep) {
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (i != keep) close(attempts[i].fd);
    }
  };
  while (!attempts.empty() || next < list.size()) {
    if (static_cast<int>(attempts.size()) < parallel && next < list.size()) {
      const NumericName name = NameOf(list[next]);
      av_log(log, AV_LOG_DEBUG, "[network] Starting connection attempt to %s port %s (nb_attempts=%d)\n", name.host,
             name.port, static_cast<int>(attempts.size()));
      Attempt attempt;
      lastError = StartAttempt(log, list[next++], timeoutMs, interrupt, noDelay, &attempt);
      if (lastError < 0) {
        av_log(log, AV_LOG_DEBUG, "[network] Connection attempt failed: %s (err=%d)\n", ErrorText(lastError).c_str(),
               lastError);
        continue;
      }
      if (lastError > 0) {
        closeAllBut(attempts.size());
        *fd = attempt.fd;
        av_log(log, AV_LOG_DEBUG, "[network] Connection succeeded immediately! fd=%d\n", attempt.fd);
        return 0;
      }
      attempts.push_back(attempt);
      nextStartUs = av_gettime_relative() + kNextAttemptDelayUs;
    }
    // Attempts are kept oldest first: the first deadline is the earliest.
    int64_t waitUntilUs = attempts.front().deadlineUs;
    if (static_cast<int>(attempts.size()) < parallel && next < list.size())
      waitUntilUs = std::min(waitUntilUs, nextStartUs);
    std::vector<pollfd> fds;
    for (const Attempt& attempt : attempts) fds.push_back({attempt.fd, POLLOUT, 0});
    const int waitMs = static_cast<int>((waitUntilUs - av_gettime_relative()) / 1000);
    av_log(log, AV_LOG_DEBUG, "[network] ff_poll_interrupt: nb_attempts=%d poll_timeout_ms=%d\n",
           static_cast<int>(attempts.size()), waitMs);
    lastError = PollInterrupt(fds, waitMs, interrupt);
    av_log(log, AV_LOG_DEBUG, "[network] ff_poll_interrupt returned %d\n", lastError);
    if (lastError < 0 && lastError != AVERROR(ETIMEDOUT)) break;

    for (size_t i = 0; i < attempts.size(); ++i) {
      lastError = 0;
      if (fds[i].revents != 0) {
        av_log(log, AV_LOG_DEBUG, "[network] poll revents[%d]=0x%x for fd=%d\n", static_cast<int>(i),
               static_cast<unsigned>(fds[i].revents), attempts[i].fd);
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (getsockopt(attempts[i].fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
          lastError = AVERROR(errno);
          av_log(log, AV_LOG_DEBUG, "[network] getsockopt(SO_ERROR) failed, ff_neterrno=%d\n", lastError);
        } else {
          av_log(log, AV_LOG_DEBUG, "[network] getsockopt(SO_ERROR) = %d\n", socketError);
          if (socketError != 0) lastError = AVERROR(socketError);
        }
        if (lastError == 0) {
          closeAllBut(i);
          *fd = attempts[i].fd;
          const NumericName name = NameOf(attempts[i].address);
          av_log(log, AV_LOG_DEBUG, "[network] Successfully connected to %s port %s fd=%d\n", name.host, name.port,
                 *fd);
          return 0;
        }
      }
      if (lastError == 0 && attempts[i].deadlineUs < av_gettime_relative()) lastError = AVERROR(ETIMEDOUT);
      if (lastError == 0) continue;
      const NumericName name = NameOf(attempts[i].address);
      av_log(log, AV_LOG_DEBUG, "[network] Connection attempt to %s port %s failed: %s (err=%d)\n", name.host,
             name.port, ErrorText(lastError).c_str(), lastError);
      close(attempts[i].fd);
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      --i;
    }
  }
  closeAllBut(attempts.size());
  if (lastError >= 0) lastError = AVERROR(ECONNREFUSED);
  if (lastError != AVERROR_EXIT) {
    av_log(log, AV_LOG_ERROR, "[network] Connection to %s FAILED: %s (err=%d)\n", context.filename.c_str(),
           ErrorText(lastError).c_str(), lastError);
  }
  return lastError;
}

// The value of `key` in the URI's query as a number, when present; a value
// without digits counts as `bare`.
std::optional<int64_t> QueryNumber(const char* query, const char* key, int64_t bare) {
  char value[kUrlPartBytes];
  if (query == nullptr || !av_find_info_tag(value, sizeof value, key, query)) return std::nullopt;
  char* end = nullptr;
  const int64_t number = std::strtoll(value, &end, 10);
  return end == value ? bare : number;
}

}  // namespace

std::optional<std::string> FFmpegTcpUriFor(const std::string& url) {
  char scheme[kUrlPartBytes] = {};
  char host[kUrlPartBytes] = {};
  char path[kUrlPartBytes] = {};
  int port = -1;
  av_url_split(scheme, sizeof scheme, nullptr, 0, host, sizeof host, &port, path, sizeof path, url.c_str());
  if (host[0] == 0) return std::nullopt;
  const DefaultPort* known = nullptr;
  for (const DefaultPort& entry : kDefaultPorts) {
    if (av_strcasecmp(scheme, entry.scheme) == 0) known = &entry;
  }
  if (known == nullptr) return std::nullopt;
  if (port < 0) port = known->port;
  const std::string hostPart = std::strchr(host, ':') != nullptr ? "[" + std::string(host) + "]" : host;
  return "tcp://" + hostPart + (port < 0 ? "" : ":" + std::to_string(port));
}

bool FFmpegNetTraceWanted() { return av_log_get_level() >= AV_LOG_DEBUG; }

int TraceFFmpegTcpOpen(const std::string& tcpUri, const AVIOInterruptCB* interrupt, int64_t tcpTimeoutUs) {
  // FFmpeg initialises its network layer for every network address it opens.
  av_log(nullptr, AV_LOG_DEBUG, "[network] ff_network_init: no winsock (non-Windows)\n");
  TraceContext context;
  context.filename = tcpUri;
  void* log = &context;
  int64_t openTimeoutUs = kDefaultOpenTimeoutUs;
  av_log(log, AV_LOG_DEBUG, "[tcp_open] uri=%s\n", tcpUri.c_str());

  char proto[kUrlPartBytes] = {};
  char host[kUrlPartBytes] = {};
  char path[kUrlPartBytes] = {};
  int port = -1;
  av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, path, sizeof path, tcpUri.c_str());
  av_log(log, AV_LOG_DEBUG, "[tcp_open] parsed: proto=%s hostname=%s port=%d path=%s\n", proto, host, port, path);
  // FFmpeg's own open reports these two itself ("Port missing in uri").
  if (std::strcmp(proto, "tcp") != 0) return AVERROR(EINVAL);
  if (port <= 0 || port >= 65536) return AVERROR(EINVAL);

  const char* query = std::strchr(tcpUri.c_str(), '?');
  const int listen = static_cast<int>(QueryNumber(query, "listen", 1).value_or(0));
  const int64_t rwTimeoutUs = QueryNumber(query, "timeout", 0).value_or(tcpTimeoutUs);
  const bool noDelay = QueryNumber(query, "tcp_nodelay", 0).value_or(0) != 0;
  if (rwTimeoutUs >= 0) openTimeoutUs = rwTimeoutUs;
  av_log(log, AV_LOG_DEBUG, "[tcp_open] open_timeout=%d rw_timeout=%d listen=%d\n", static_cast<int>(openTimeoutUs),
         static_cast<int>(rwTimeoutUs), listen);
  // A trace never takes a port of its own: listening addresses stop here.
  if (listen != 0) return 0;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  const std::string portText = std::to_string(port);
  // FFmpeg's own open reports a name that does not resolve.
  if (getaddrinfo(host[0] != 0 ? host : nullptr, portText.c_str(), &hints, &resolved) != 0) return AVERROR(EIO);
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* at = resolved; at != nullptr; at = at->ai_next) {
    addresses.push_back(at);
    av_log(log, AV_LOG_DEBUG, "[tcp_open] getaddrinfo result[%d]: family=%d(%s) socktype=%d proto=%d addrlen=%d\n",
           static_cast<int>(addresses.size()), at->ai_family, FamilyName(at->ai_family), at->ai_socktype,
           at->ai_protocol, static_cast<int>(at->ai_addrlen));
  }
  av_log(log, AV_LOG_DEBUG, "[tcp_open] total addresses: %d\n", static_cast<int>(addresses.size()));

  const int timeoutMs = static_cast<int>(openTimeoutUs / 1000);
  av_log(log, AV_LOG_DEBUG, "[tcp_open] calling ff_connect_parallel, timeout_ms=%d\n", timeoutMs);
  int fd = -1;
  int ret = addresses.empty() ? AVERROR(ECONNREFUSED)
                              : ConnectParallel(context, addresses, timeoutMs, kParallelAttempts, interrupt, noDelay,
                                                &fd);
  av_log(log, AV_LOG_DEBUG, "[tcp_open] ff_connect_parallel returned %d, fd=%d\n", ret, fd);
  if (ret < 0) av_log(log, AV_LOG_ERROR, "[tcp_open] FAILED: ret=%d\n", ret);
  if (fd >= 0) close(fd);
  freeaddrinfo(resolved);
  return ret < 0 ? ret : 0;
}

void TraceFFmpegNetworkOpen(const std::string& url, const AVIOInterruptCB* interrupt, int64_t tcpTimeoutUs) {
  if (!FFmpegNetTraceWanted()) return;
  const std::optional<std::string> tcpUri = FFmpegTcpUriFor(url);
  if (tcpUri) TraceFFmpegTcpOpen(*tcpUri, interrupt, tcpTimeoutUs);
}

void TraceFFmpegNetworkOpen(const std::string& url, const AVIOInterruptCB* interrupt, const AVDictionary* options) {
  if (!FFmpegNetTraceWanted()) return;
  const AVDictionaryEntry* timeout = av_dict_get(options, "timeout", nullptr, 0);
  TraceFFmpegNetworkOpen(url, interrupt, timeout != nullptr ? std::strtoll(timeout->value, nullptr, 10) : -1);
}

}  // namespace orvan::internal
