// An HLS input with our nested opens, served over real HTTP on 127.0.0.1 by a
// server that keeps every connection until the client closes it: closing the
// input (after reading all, part, or a failed open) closes every connection
// FFmpeg opened for it, and the segments' bytes are counted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/playback/input_io.h"
#include "support/free_port.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;
using orvan::test::ReadFile;
using orvan::test::RunCommand;
using orvan::test::ShellQuote;
using orvan::test::TempDir;

constexpr int64_t kTimeoutUs = 5'000'000;

// Serves the files of a folder over HTTP/1.1 with their length and leaves
// each connection open until the client closes it, so a connection the client
// forgot stays counted.
class KeepAliveFileServer {
 public:
  explicit KeepAliveFileServer(std::string dir) : dir_(std::move(dir)) {
    listenFd_ = test::ListenOnLoopback(16, &port_);
    if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~KeepAliveFileServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : connections_) t.join();
    if (listenFd_ >= 0) close(listenFd_);
  }

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int openConnections() const { return open_; }
  // Body bytes of files named *.ts handed to send().
  int64_t segmentBytesSent() const { return segmentBytes_; }

  bool waitAllClosed(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open_ > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return open_ == 0;
  }

 private:
  static bool Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 50) > 0;
  }

  void acceptLoop() {
    while (!stopping_) {
      if (!Readable(listenFd_)) continue;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++open_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    while (!stopping_) {
      if (!Readable(fd)) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t start = request.find(' ') + 2;
      const std::string name = request.substr(start, request.find(' ', start) - start);
      request.erase(0, end + 4);
      const std::string body = name.find('/') == std::string::npos ? ReadFile(dir_ + "/" + name) : std::string();
      const std::string head = body.empty() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                  "\r\n\r\n";
      const std::string answer = head + body;
      // Counted before the send: the client can read a body to its end (and
      // the test compare) before this thread runs again after send().
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0) segmentBytes_ += body.size();
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
    }
    close(fd);
    --open_;
  }

  const std::string dir_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<int64_t> segmentBytes_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's only
};

// Opens `url` as the HLS variant reader does; null when FFmpeg refused it.
AVFormatContext* OpenWithNestedOpens(InputIo& io, const std::string& url) {
  AVFormatContext* ctx = avformat_alloc_context();
  io.install(ctx, true);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", io.protocols().c_str(), 0);
  av_dict_set_int(&options, "rw_timeout", io.timeoutUs(), 0);
  InputIo::addNestedOpenOptions(&options);
  const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return rc < 0 ? nullptr : ctx;
}

// FFmpeg closes the input itself with avio_close, not with our close
// function: a context of ours there was freed as one of FFmpeg's (a crash or
// a heap error) and its connection left open.
TEST(InputIoTest, PlaylistStreamsAreClosedWithTheirInput) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 4 "
                       "-c:v libx264 -preset ultrafast -g 25 -f hls -hls_time 1 -hls_list_size 0 "
                       "-hls_playlist_type vod " +
                           ShellQuote(dir.file("vod.m3u8")) + " 2>&1",
                       out),
            0)
      << out;
  dir.write("missing.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nnowhere.ts\n#EXT-X-ENDLIST\n");
  const struct {
    const char* playlist;
    bool opens;
    int packets;  // -1: to the end
  } cases[] = {
      {"vod.m3u8", true, -1},
      {"vod.m3u8", true, 10},
      {"vod.m3u8", true, 0},
      {"missing.m3u8", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.playlist) + " packets " + std::to_string(c.packets));
    KeepAliveFileServer server(dir.path());
    InputIo io("http,tcp", kTimeoutUs);
    AVFormatContext* ctx = OpenWithNestedOpens(io, server.url(c.playlist));
    ASSERT_EQ(ctx != nullptr, c.opens);
    if (ctx != nullptr) {
      AVPacket* packet = av_packet_alloc();
      int rc = 0;
      for (int read = 0; (c.packets < 0 || read < c.packets) && (rc = av_read_frame(ctx, packet)) >= 0; ++read)
        av_packet_unref(packet);
      av_packet_free(&packet);
      if (c.packets < 0) {
        EXPECT_EQ(rc, AVERROR_EOF);
        // Read to the end: every segment byte the server sent was counted.
        EXPECT_EQ(io.bytesReceived(), server.segmentBytesSent());
      }
      EXPECT_GT(io.bytesReceived(), 0) << "the probe reads the first segment";
      avformat_close_input(&ctx);
    }
    EXPECT_TRUE(server.waitAllClosed(3s)) << server.openConnections() << " connections left open";
  }
}

}  // namespace
}  // namespace orvan::internal
