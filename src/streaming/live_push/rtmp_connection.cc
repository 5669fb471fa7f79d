#include "streaming/live_push/rtmp_connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "rtc_base/logging.h"
#include "streaming/live_push/ffmpeg_net_diag.h"
#include "streaming/live_push/rtmp_url.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "RtmpConnection";

// FFmpeg's error lines of the thread that runs an open: the reason a server
// gave for refusing a publish, or a name that did not resolve, reach us only
// this way (the open itself returns a bare error code).
struct OpenCapture {
  std::string errors;
  bool publishSent = false;
  bool unresolved = false;
};
thread_local OpenCapture* g_capture = nullptr;
std::once_flag g_logHookOnce;

void LogHook(void* object, int level, const char* format, va_list args) {
  if (g_capture != nullptr) {
    // Only the server's own error texts are kept: other lines may carry
    // the stream key.
    if (strncmp(format, "Sending publish command", 23) == 0) g_capture->publishSent = true;
    if (strncmp(format, "Failed to resolve hostname", 26) == 0) g_capture->unresolved = true;
    if (level <= AV_LOG_ERROR && strncmp(format, "Server error", 12) == 0) {
      va_list copy;
      va_copy(copy, args);
      char line[512];
      vsnprintf(line, sizeof line, format, copy);
      va_end(copy);
      g_capture->errors += line;
    }
  }
  av_log_default_callback(object, level, format, args);
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Sockets of this process connected to `peer` (address and port).
std::set<int> TcpSocketsTo(const sockaddr_storage& peer, socklen_t peerLength) {
  std::set<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (length == peerLength && memcmp(&address, &peer, length) == 0) out.insert(fd);
  }
  closedir(dir);
  return out;
}

// The server's address as the URL names it, for finding the socket.
bool PeerOf(const std::string& url, sockaddr_storage* out, socklen_t* length) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  int port = kDefaultRtmpPort;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, colon);
    port = atoi(authority.c_str() + colon + 1);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  *out = {};
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  *length = sizeof(sockaddr_in);
  return true;
}

}  // namespace

RtmpConnection::RtmpConnection() {
  std::call_once(g_logHookOnce, [] {
    avformat_network_init();
    av_log_set_callback(LogHook);
  });
}

RtmpConnection::~RtmpConnection() { close(); }

int RtmpConnection::InterruptCallback(void* opaque) {
  auto* self = static_cast<RtmpConnection*>(opaque);
  if (self->aborted_.load()) return 1;
  int64_t deadline = self->deadlineUs_.load();
  if (deadline > 0 && av_gettime_relative() > deadline) {
    self->deadlinePassed_.store(true);
    return 1;
  }
  return 0;
}

RtmpConnection::Result RtmpConnection::failure(int code, const std::string& serverErrors, bool publishSent,
                                                bool unresolved) {
  Result result;
  result.code = code < 0 ? code : AVERROR(EIO);
  if (aborted_.load()) {
    result.reason = "aborted";
  } else if (deadlinePassed_.load()) {
    result.reason = "timeout";
  } else if (!serverErrors.empty()) {
    // The server answered the publish with an error status.
    result.reason = "badname: publish refused by server (" + serverErrors.substr(0, serverErrors.find('\n')) + ")";
  } else if (publishSent) {
    // nginx answers a refused on_publish (or a name already publishing) by
    // closing the connection right after the publish command.
    result.reason = "badname: publish refused by server (connection closed after publish)";
  } else if (unresolved) {
    result.reason = "unknownhost: " + ErrorText(result.code);
  } else {
    result.reason = ErrorText(result.code);
  }
  return result;
}

RtmpConnection::Result RtmpConnection::open(const std::string& url, const std::string& tcUrl, int timeoutMs) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  if (io_ != nullptr) return {AVERROR(EINVAL), "already open"};
  RTC_LOG(LS_INFO) << kTag << ": open " << RedactStreamUrl(url) << " tcUrl="
                   << (tcUrl.empty() ? "(default)" : RedactStreamUrl(tcUrl)) << " timeout=" << timeoutMs << "ms";
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtmp_live", "live", 0);
  if (!tcUrl.empty()) av_dict_set(&options, "rtmp_tcurl", tcUrl.c_str(), 0);
  AVIOInterruptCB interrupt{&RtmpConnection::InterruptCallback, this};
  deadlinePassed_.store(false);
  deadlineUs_.store(av_gettime_relative() + int64_t{timeoutMs} * 1000);

  TraceFFmpegNetworkOpen(url, &interrupt, options);
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  bool peerKnown = PeerOf(url, &peer, &peerLength);
  std::set<int> before = peerKnown ? TcpSocketsTo(peer, peerLength) : std::set<int>{};

  OpenCapture capture;
  g_capture = &capture;
  int ret = avio_open2(&io_, url.c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
  g_capture = nullptr;
  av_dict_free(&options);
  deadlineUs_.store(0);
  if (ret < 0) {
    io_ = nullptr;
    Result result = failure(ret, capture.errors, capture.publishSent, capture.unresolved);
    RTC_LOG(LS_WARNING) << kTag << ": open failed: " << result.reason;
    return result;
  }
  if (peerKnown) {
    for (int fd : TcpSocketsTo(peer, peerLength)) {
      if (before.count(fd) == 0) socketFd_ = fd;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": publishing";
  return {};
}

RtmpConnection::Result RtmpConnection::write(const uint8_t* data, size_t size, int timeoutMs) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  if (io_ == nullptr) return {AVERROR(ENOTCONN), "not connected"};
  if (aborted_.load()) return {AVERROR_EXIT, "aborted"};
  deadlinePassed_.store(false);
  deadlineUs_.store(av_gettime_relative() + int64_t{timeoutMs} * 1000);
  avio_write(io_, data, static_cast<int>(size));
  avio_flush(io_);
  int error = io_->error;
  deadlineUs_.store(0);
  if (error < 0) return failure(error, {}, false, false);
  return {};
}

void RtmpConnection::abort() { aborted_.store(true); }

void RtmpConnection::close() {
  // A blocked write gives up at once; closing then only frees.
  aborted_.store(true);
  std::lock_guard<std::mutex> lock(ioMutex_);
  socketFd_ = -1;
  if (io_ != nullptr) avio_closep(&io_);
}

bool RtmpConnection::isOpen() const {
  std::lock_guard<std::mutex> lock(ioMutex_);
  return io_ != nullptr;
}

double RtmpConnection::roundTripMs() const {
  int fd = socketFd_;
  if (fd < 0) return -1;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_rtt / 1000.0;
}

}  // namespace orvan::internal
