// Opens the media puller's source for one connection: the FFmpeg input with
// its options by kind (RTMP, HLS or HTTP, local file), our own I/O and
// interrupt deadline, the RTMP head read in place of probing, stream
// selection, and the classification of a failure for the session loop.
// Owns the open input until close().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "streaming/playback/hls_variant_switcher.h"
#include "streaming/playback/input_io.h"
#include "streaming/playback/wide_io_buffer.h"

struct AVFormatContext;
struct AVPacket;

namespace orvan::internal {

// "rtmp://" addresses with a host name are opened on the name's first IPv4
// address (port written out, 1935 when absent); others come back unchanged.
std::string ResolveRtmpUrlToIPv4(const std::string& url);
// The tcUrl an RTMP server sees for `url` as given: scheme, host part and
// application; empty when the address has no application.
std::string AutomaticTcUrl(const std::string& url);

struct SourceAddress {
  std::string url;
  std::string tcUrl;  // override; empty: automatic
  bool rtmp = false;
  bool local = false;
  int64_t timeoutUs = 0;
};

// What an open found.
struct OpenedSource {
  int videoIndex = -1;
  int audioIndex = -1;
  int64_t durationMs = -1;
  double startTimeSec = 0;
  int rotation = 0;
  bool customIo = false;  // our own reader counts what the input receives
};

// Demux thread only.
class SourceOpener {
 public:
  explicit SourceOpener(HlsVariantSwitcher& hls);
  ~SourceOpener();
  SourceOpener(const SourceOpener&) = delete;
  SourceOpener& operator=(const SourceOpener&) = delete;

  // `abortTest` cuts blocking calls short; `byteCounter` counts what the
  // input receives. On false, the failure is told by the three getters.
  bool open(const SourceAddress& address, std::function<bool()> abortTest, std::atomic<int64_t>* byteCounter,
            OpenedSource* out);
  void close();

  // FFmpeg code of a failed open step (0: none, or a stop cut it short).
  int lastOpenError() const { return lastOpenError_; }
  // A local file that cannot be played (never retried).
  int localFailure() const { return localFailure_; }
  // A playlist refused (huge or malformed), with its reason.
  const std::string& refusedReason() const { return refusedReason_; }

  AVFormatContext* input() const { return input_; }
  InputIo* io() const { return io_.get(); }
  // RTMP: the packets the head read, handed on first.
  bool takeHeadPacket(AVPacket* packet);
  // A stream that shows up late (RTMP) gets the facts FLV leaves out.
  void completeLateStream(int index, const AVPacket* packet);
  // The HLS switch happened: its target's input is read from now on.
  void adopt(OpenInput& input, std::function<bool()> abortTest,
             std::atomic<int64_t>* byteCounter);

 private:
  int readRtmpHead();
  bool preparePlaylist(const SourceAddress& address, std::string* openUrl);
  void noteFailure(const SourceAddress& address, int rc, bool cut);

  HlsVariantSwitcher& hls_;
  AVFormatContext* input_ = nullptr;
  std::unique_ptr<InputIo> io_;
  streaming::WideIoBuffer ioBuffer_;
  std::deque<AVPacket*> headPackets_;
  std::function<bool()> abortTest_;
  int lastOpenError_ = 0;
  int localFailure_ = 0;
  std::string refusedReason_;
};

}  // namespace orvan::internal
