// The trace of FFmpeg's TCP connections against real servers on 127.0.0.1:
// a refused port, a server whose accept queue is full (its connections
// stall), a slow HTTP server, and nginx with the RTMP module; what the
// trace writes at each step, at which FFmpeg level, and that none of it
// reaches the SDK log through the log bridge.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/live_push/ffmpeg_net_diag.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/live_push/rtmp_connection.h"
#include "streaming/playback/ffmpeg_log.h"
#include "streaming/playback/input_io.h"
#include "support/black_hole_server.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

struct Line {
  int level;
  std::string text;
};

std::mutex g_linesMutex;
std::vector<Line> g_lines;

void CaptureLine(void*, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  char buffer[2048];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string text = buffer;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back({level, text});
}

// FFmpeg's log goes to the test at the given level; afterwards the SDK's
// bridge is back, as the rest of the process expects it.
class FfmpegLines {
 public:
  explicit FfmpegLines(int level = AV_LOG_DEBUG) {
    EnsureFFmpegLogRedirect();
    {
      std::lock_guard<std::mutex> lock(g_linesMutex);
      g_lines.clear();
    }
    av_log_set_callback(&CaptureLine);
    av_log_set_level(level);
  }
  ~FfmpegLines() {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&ffmpegLogCallback);
  }
  // The trace's own lines, in order.
  std::vector<Line> trace() const {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    std::vector<Line> out;
    for (const Line& line : g_lines) {
      if (line.text.rfind("[tcp_open]", 0) == 0 || line.text.rfind("[network]", 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::string text() const {
    std::string all;
    for (const Line& line : trace()) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
  }
  bool has(const std::string& text) const {
    for (const Line& line : trace()) {
      if (line.text == text) return true;
    }
    return false;
  }
};

// `pattern` with "<n>" for any integer and "<x>" for hexadecimal digits;
// everything else literal.
std::regex Pattern(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "<n>") == 0) {
      out += "-?[0-9]+";
      i += 2;
    } else if (pattern.compare(i, 3, "<x>") == 0) {
      out += "[0-9a-f]+";
      i += 2;
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) out += '\\';
      out += pattern[i];
    }
  }
  return std::regex(out);
}

struct Expected {
  int level;
  std::string pattern;
};

void ExpectTrace(const FfmpegLines& lines, const std::vector<Expected>& expected) {
  const std::vector<Line> got = lines.trace();
  ASSERT_EQ(got.size(), expected.size()) << lines.text();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i].text, Pattern(expected[i].pattern)))
        << "line " << i << ": " << got[i].text << "\nexpected: " << expected[i].pattern;
    EXPECT_EQ(got[i].level, expected[i].level) << got[i].text;
  }
}

constexpr int D = AV_LOG_DEBUG;
constexpr int E = AV_LOG_ERROR;

// A server whose accept queue is full: it never accepts, and the kernel drops
// further connection requests, so a connect waits until its time-out.
class FullQueueServer {
 public:
  FullQueueServer() {
    listenFd_ = test::ListenOnLoopback(0, &port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // the fillers' handshakes complete
  }
  ~FullQueueServer() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// An HTTP server on 127.0.0.1 that answers each request `delay` late with
// what `body` gives for its path (404 when nothing), one request per
// connection, and records how many bytes each connection sent before it
// answered or the peer left.
class TestHttpServer {
 public:
  using Body = std::function<std::optional<std::string>(const std::string& path)>;
  TestHttpServer(std::chrono::milliseconds delay, Body body) : body_(std::move(body)) {
    listenFd_ = test::ListenOnLoopback(8, &port_);
    thread_ = std::thread([this, delay] {
      for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(fd, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<size_t>(got));
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requestBytes_.push_back(request.size());
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
          std::this_thread::sleep_for(delay);
          const size_t pathStart = request.find(' ') + 1;
          const std::optional<std::string> found =
              body_(request.substr(pathStart, request.find(' ', pathStart) - pathStart));
          const std::string answer =
              (found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") + std::string("Content-Length: ") +
              std::to_string(found ? found->size() : 0) + "\r\nConnection: close\r\n\r\n" + found.value_or("");
          for (size_t sent = 0; sent < answer.size();) {
            const ssize_t wrote = ::write(fd, answer.data() + sent, answer.size() - sent);
            if (wrote <= 0) break;
            sent += static_cast<size_t>(wrote);
          }
        }
        ::close(fd);
      }
    });
  }
  ~TestHttpServer() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<size_t> requestBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestBytes_;
  }

 private:
  Body body_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<size_t> requestBytes_;
  std::thread thread_;
};

TEST(FfmpegNetDiagTest, EachNetworkAddressMapsToTheTcpEndpointFFmpegConnectsTo) {
  const struct {
    const char* url;
    const char* tcp;  // nullptr: no TCP connection
  } cases[] = {
      {"rtmp://127.0.0.1/live/stream?token=abc", "tcp://127.0.0.1:1935"},
      {"rtmp://media.example:19350/live/x", "tcp://media.example:19350"},
      {"rtmps://media.example/live/x", "tcp://media.example:443"},
      {"rtmpt://media.example/live/x", "tcp://media.example:80"},
      {"http://127.0.0.1/hls/a.m3u8", "tcp://127.0.0.1:80"},
      {"https://cdn.example/v/index.m3u8", "tcp://cdn.example:443"},
      {"http://user:secret@[::1]:8080/x.flv", "tcp://[::1]:8080"},
      {"tcp://10.0.0.1:9000?tcp_nodelay=1", "tcp://10.0.0.1:9000"},
      {"file:///tmp/movie.mp4", nullptr},
      {"/tmp/movie.mp4", nullptr},
      {"udp://127.0.0.1:5000", nullptr},
      {"pipe:0", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> tcp = FFmpegTcpUriFor(c.url);
    if (c.tcp == nullptr) {
      EXPECT_FALSE(tcp.has_value()) << c.url << " -> " << tcp.value_or("");
    } else {
      EXPECT_EQ(tcp.value_or("(none)"), c.tcp) << c.url;
    }
  }
}

// A port nobody listens on: the attempt fails with the refusal, then the
// parallel connect and the open each say so at error level.
TEST(FfmpegNetDiagTest, ARefusedConnectionIsFollowedStepByStepToItsFailure) {
  const int port = test::FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  FfmpegLines lines;
  EXPECT_EQ(TraceFFmpegTcpOpen("tcp://127.0.0.1:" + p, nullptr, -1), AVERROR(ECONNREFUSED));
  ExpectTrace(lines, {
      {D, "[network] ff_network_init: no winsock (non-Windows)"},
      {D, "[tcp_open] uri=tcp://127.0.0.1:" + p},
      {D, "[tcp_open] parsed: proto=tcp hostname=127.0.0.1 port=" + p + " path="},
      {D, "[tcp_open] open_timeout=5000000 rw_timeout=-1 listen=0"},
      {D, "[tcp_open] getaddrinfo result[1]: family=2(IPv4) socktype=1 proto=6 addrlen=16"},
      {D, "[tcp_open] total addresses: 1"},
      {D, "[tcp_open] calling ff_connect_parallel, timeout_ms=5000"},
      {D, "[network] ff_connect_parallel: timeout_ms_per_address=5000 parallel=3"},
      {D, "[network] Original list of addresses:"},
      {D, "[network]   Address 127.0.0.1 port " + p + " family=2(IPv4)"},
      {D, "[network] Interleaved list of addresses:"},
      {D, "[network]   Address 127.0.0.1 port " + p + " family=2(IPv4)"},
      {D, "[network] Starting connection attempt to 127.0.0.1 port " + p + " (nb_attempts=0)"},
      {D, "[network] start_connect_attempt: family=2(IPv4) socktype=1 proto=6 timeout_ms=5000"},
      {D, "[network] ff_socket: af=2(IPv4) type=1 proto=6"},
      {D, "[network] ff_socket: created fd=<n>"},
      {D, "[network] start_connect_attempt: fd=<n>, setting nonblock"},
      {D, "[network] start_connect_attempt: connect() returned error, ff_neterrno=" +
              std::to_string(AVERROR(EINPROGRESS))},
      {D, "[network] start_connect_attempt: connect in progress (non-blocking), good"},
      {D, "[network] ff_poll_interrupt: nb_attempts=1 poll_timeout_ms=<n>"},
      {D, "[network] ff_poll_interrupt returned 1"},
      {D, "[network] poll revents[0]=0x<x> for fd=<n>"},
      {D, "[network] getsockopt(SO_ERROR) = " + std::to_string(ECONNREFUSED)},
      {D, "[network] Connection attempt to 127.0.0.1 port " + p + " failed: Connection refused (err=" +
              std::to_string(AVERROR(ECONNREFUSED)) + ")"},
      {E, "[network] Connection to tcp://127.0.0.1:" + p + " FAILED: Connection refused (err=" +
              std::to_string(AVERROR(ECONNREFUSED)) + ")"},
      {D, "[tcp_open] ff_connect_parallel returned " + std::to_string(AVERROR(ECONNREFUSED)) + ", fd=-1"},
      {E, "[tcp_open] FAILED: ret=" + std::to_string(AVERROR(ECONNREFUSED))},
  });
}

// An IPv6 address: its family is named, its host printed without brackets.
TEST(FfmpegNetDiagTest, AnIpv6AddressIsTracedByItsFamily) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Bound, not listening: connections are refused.
  const std::string p = std::to_string(ntohs(address.sin6_port));
  FfmpegLines lines;
  EXPECT_EQ(TraceFFmpegTcpOpen("tcp://[::1]:" + p, nullptr, -1), AVERROR(ECONNREFUSED));
  ::close(fd);
  for (const std::string& text : std::vector<std::string>{
           "[tcp_open] parsed: proto=tcp hostname=::1 port=" + p + " path=",
        "[tcp_open] getaddrinfo result[1]: family=10(IPv6) socktype=1 proto=6 addrlen=28",
        "[network]   Address ::1 port " + p + " family=10(IPv6)",
        "[network] ff_socket: af=10(IPv6) type=1 proto=6",
        "[network] Connection attempt to ::1 port " + p + " failed: Connection refused (err=" +
            std::to_string(AVERROR(ECONNREFUSED)) + ")"}) {
    EXPECT_TRUE(lines.has(text)) << text << "\n" << lines.text();
  }
}

// A server that takes no more connections: the attempt runs into the
// time-out the open was given (the "timeout" option sets both), and ends as
// a timed-out connection.
TEST(FfmpegNetDiagTest, AStalledServerEndsAtTheOpenTimeout) {
  FullQueueServer server;
  const std::string p = std::to_string(server.port());
  FfmpegLines lines;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TraceFFmpegTcpOpen("tcp://127.0.0.1:" + p, nullptr, 300'000), AVERROR(ETIMEDOUT)) << lines.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const std::string timedOut = "Connection timed out (err=" + std::to_string(AVERROR(ETIMEDOUT)) + ")";
  for (const char* text : {"[tcp_open] open_timeout=300000 rw_timeout=300000 listen=0",
                           "[tcp_open] calling ff_connect_parallel, timeout_ms=300",
                           "[network] ff_connect_parallel: timeout_ms_per_address=300 parallel=3"}) {
    EXPECT_TRUE(lines.has(text)) << text << "\n" << lines.text();
  }
  EXPECT_TRUE(lines.has("[network] ff_poll_interrupt returned " + std::to_string(AVERROR(ETIMEDOUT))))
      << lines.text();
  EXPECT_TRUE(lines.has("[network] Connection attempt to 127.0.0.1 port " + p + " failed: " + timedOut));
  const std::vector<Line> trace = lines.trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 3].text, "[network] Connection to tcp://127.0.0.1:" + p + " FAILED: " + timedOut);
  EXPECT_EQ(trace[trace.size() - 3].level, E);
  EXPECT_EQ(trace.back().text, "[tcp_open] FAILED: ret=" + std::to_string(AVERROR(ETIMEDOUT)));
}

// The interrupt callback (a stop request) ends the wait: no "Connection to"
// failure line for an exit, but the open's own failure line.
TEST(FfmpegNetDiagTest, AnInterruptEndsTheWaitWithoutTheConnectionFailureLine) {
  FullQueueServer server;
  std::atomic<int> asked{0};
  AVIOInterruptCB interrupt{[](void* opaque) { return static_cast<std::atomic<int>*>(opaque)->fetch_add(1) >= 2 ? 1 : 0; },
                            &asked};
  FfmpegLines lines;
  EXPECT_EQ(TraceFFmpegTcpOpen("tcp://127.0.0.1:" + std::to_string(server.port()), &interrupt, -1), AVERROR_EXIT);
  EXPECT_TRUE(lines.has("[network] ff_poll_interrupt returned " + std::to_string(AVERROR_EXIT))) << lines.text();
  for (const Line& line : lines.trace()) EXPECT_EQ(line.text.find("[network] Connection to "), std::string::npos);
  EXPECT_EQ(lines.trace().back().text, "[tcp_open] FAILED: ret=" + std::to_string(AVERROR_EXIT));
}

// A server slow to answer connects at once: the trace ends with the
// connection and closes it unused, and FFmpeg's own open that follows gets
// the whole answer.
TEST(FfmpegNetDiagTest, ASlowHttpServerConnectsAtOnceAndTheProbeSendsNothing) {
  const std::string body(5000, 'b');
  TestHttpServer server(1500ms, [&](const std::string&) { return body; });
  const std::string url = server.url("/slow.txt");
  FfmpegLines lines;
  const auto start = std::chrono::steady_clock::now();
  TraceFFmpegNetworkOpen(url, nullptr, 2'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the trace waited for the answer";
  EXPECT_TRUE(lines.has("[tcp_open] open_timeout=2000000 rw_timeout=2000000 listen=0")) << lines.text();
  const std::vector<Line> trace = lines.trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(std::regex_match(trace.back().text, Pattern("[tcp_open] ff_connect_parallel returned 0, fd=<n>")))
      << lines.text();
  for (const Line& line : trace) EXPECT_NE(line.level, E) << line.text;

  AVIOContext* io = nullptr;
  ASSERT_EQ(avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  std::string got(body.size() + 10, 0);
  const int read = avio_read(io, reinterpret_cast<unsigned char*>(got.data()), static_cast<int>(got.size()));
  avio_closep(&io);
  got.resize(read > 0 ? static_cast<size_t>(read) : 0);
  EXPECT_EQ(got, body);
  const std::vector<size_t> requests = server.requestBytes();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], 0u) << "the probe connection sent bytes";
  EXPECT_GT(requests[1], 0u);
}

// An HLS input with our nested opens: each connection FFmpeg makes for it
// (the playlist, every segment) is traced before it, on a probe of its own.
TEST(FfmpegNetDiagTest, EveryConnectionOfAnHlsInputIsTracedBeforeFFmpegMakesIt) {
  test::TempDir dir;
  std::string out;
  ASSERT_EQ(test::RunCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 3 "
                             "-c:v libx264 -preset ultrafast -g 25 -f hls -hls_time 1 -hls_list_size 0 "
                             "-hls_playlist_type vod " +
                                 test::ShellQuote(dir.file("vod.m3u8")) + " 2>&1",
                             out),
            0)
      << out;
  TestHttpServer server(0ms, [&](const std::string& path) -> std::optional<std::string> {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    return test::ReadFile(dir.file(name));
  });
  FfmpegLines lines;
  InputIo io("http,tcp", 5'000'000);
  AVFormatContext* ctx = avformat_alloc_context();
  io.install(ctx, true);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", io.protocols().c_str(), 0);
  InputIo::addNestedOpenOptions(&options);
  const int opened = avformat_open_input(&ctx, server.url("/vod.m3u8").c_str(), nullptr, &options);
  av_dict_free(&options);
  ASSERT_EQ(opened, 0);
  AVPacket* packet = av_packet_alloc();
  int read = 0;
  while (av_read_frame(ctx, packet) >= 0) {
    av_packet_unref(packet);
    ++read;
  }
  av_packet_free(&packet);
  avformat_close_input(&ctx);
  EXPECT_GT(read, 0);

  size_t requests = 0;
  size_t probes = 0;
  for (size_t bytes : server.requestBytes()) (bytes > 0 ? requests : probes) += 1;
  EXPECT_GE(requests, 4u) << "the playlist and three segments";
  EXPECT_EQ(probes, requests) << "a connection without its probe, or a probe without its connection";
  size_t traced = 0;
  size_t connected = 0;
  for (const Line& line : lines.trace()) {
    traced += line.text == "[tcp_open] uri=tcp://127.0.0.1:" + std::to_string(server.port());
    connected += std::regex_match(line.text, Pattern("[tcp_open] ff_connect_parallel returned 0, fd=<n>"));
  }
  EXPECT_EQ(traced, requests) << lines.text();
  EXPECT_EQ(connected, requests);
}

// nginx with the RTMP module: its RTMP and HTTP ports connect; the stream
// key and query of the address never appear, only host and port.
TEST(FfmpegNetDiagTest, NginxRtmpAndItsHttpPortConnect) {
  if (!test::NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  test::NginxRtmpProcess nginx;
  ASSERT_TRUE(nginx.started()) << nginx.error();
  for (const std::string& url :
       {nginx.publishUrl("live", "secret-key"), nginx.hlsUrl("secret-key")}) {
    FfmpegLines lines;
    TraceFFmpegNetworkOpen(url, nullptr, -1);
    const std::string port = std::to_string(url.rfind("rtmp", 0) == 0 ? nginx.port() : nginx.httpPort());
    EXPECT_TRUE(lines.has("[tcp_open] uri=tcp://127.0.0.1:" + port)) << url << "\n" << lines.text();
    const std::vector<Line> trace = lines.trace();
    bool connected = false;
    for (const Line& line : trace) {
      connected |= std::regex_match(line.text, Pattern("[network] Successfully connected to 127.0.0.1 port " + port + " fd=<n>"));
      EXPECT_EQ(line.text.find("secret-key"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("token"), std::string::npos) << line.text;
      EXPECT_NE(line.level, E) << line.text;
    }
    EXPECT_TRUE(connected) << lines.text();
  }
}

// An RTMP push is traced as a pull is, without its stream key. (The push
// installs its own FFmpeg log callback once per process, as its first
// connection is made; the capture goes on top of it.)
TEST(FfmpegNetDiagTest, ARefusedPushIsTracedToo) {
  const int port = test::FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  RtmpConnection connection;
  FfmpegLines lines;
  const RtmpConnection::Result result =
      connection.open("rtmp://127.0.0.1:" + p + "/live/stream?token=secret-key", "", 3000);
  EXPECT_LT(result.code, 0);
  EXPECT_TRUE(lines.has("[tcp_open] uri=tcp://127.0.0.1:" + p)) << lines.text();
  EXPECT_TRUE(lines.has("[network] Connection attempt to 127.0.0.1 port " + p + " failed: Connection refused (err=" +
                        std::to_string(AVERROR(ECONNREFUSED)) + ")"))
      << lines.text();
  EXPECT_TRUE(lines.has("[tcp_open] FAILED: ret=" + std::to_string(AVERROR(ECONNREFUSED))));
  EXPECT_EQ(lines.text().find("secret-key"), std::string::npos);
}

// Below FFmpeg's debug level the trace does not run at all: no lines and no
// connection made.
TEST(FfmpegNetDiagTest, BelowTheDebugLevelNothingIsTracedNorConnected) {
  test::BlackHoleServer server;
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/x";
  {
    FfmpegLines lines(AV_LOG_VERBOSE);
    TraceFFmpegNetworkOpen(url, nullptr, -1);
    EXPECT_TRUE(lines.trace().empty()) << lines.text();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.acceptedCount(), 0);
  {
    FfmpegLines lines(AV_LOG_DEBUG);
    TraceFFmpegNetworkOpen(url, nullptr, -1);
    EXPECT_FALSE(lines.trace().empty());
  }
  for (int i = 0; i < 50 && server.acceptedCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.acceptedCount(), 1);
}

// With the SDK's bridge as FFmpeg's callback, even at debug level and even
// the error-level lines, nothing of the trace reaches the SDK log.
TEST(FfmpegNetDiagTest, TheSdkLogBridgeKeepsEveryTraceLineOut) {
  EnsureFFmpegLogRedirect();
  av_log_set_level(AV_LOG_DEBUG);
  test::LogCapture log;
  const int port = test::FreePort(SOCK_STREAM);
  EXPECT_EQ(TraceFFmpegTcpOpen("tcp://127.0.0.1:" + std::to_string(port), nullptr, -1), AVERROR(ECONNREFUSED));
  av_log(nullptr, AV_LOG_ERROR, "after the trace\n");
  av_log_set_level(AV_LOG_WARNING);
  EXPECT_TRUE(log.contains("[ffmpeg] after the trace")) << "the bridge is not FFmpeg's callback";
  EXPECT_FALSE(log.contains("[tcp_open]")) << log.text();
  EXPECT_FALSE(log.contains("[network]")) << log.text();
}

}  // namespace
}  // namespace orvan::internal
