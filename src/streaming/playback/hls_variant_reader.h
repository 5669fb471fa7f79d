// One HLS variant opened as an input of its own (its media playlist), read
// on a thread of its own into a short FIFO: the target of a variant switch.
// At the switch the puller takes the open input over and reads it directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "streaming/playback/input_io.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

struct AVFormatContext;

namespace orvan::internal {

// An open input and what belongs to it.
struct OpenInput {
  AVFormatContext* ctx = nullptr;
  std::unique_ptr<InputIo> io;
  int videoIndex = -1;
  int audioIndex = -1;
  OpenInput() = default;
  OpenInput(const OpenInput&) = delete;
  OpenInput& operator=(const OpenInput&) = delete;
  ~OpenInput();
};

// The consumer (the demux thread) calls everything but the constructor's thread body.
class HlsVariantReader {
 public:
  // At most this many packets wait for the consumer.
  static constexpr size_t kMaxWaiting = 64;

  struct Options {
    std::string url;       // the variant's media playlist
    int qualityId = -1;
    double startSec = -1;  // seek there first when the variant is on demand; below 0: no seek
    int64_t timeoutUs = 5'000'000;
    std::string protocols = "http,https,tls,tcp,crypto";
  };

  explicit HlsVariantReader(Options options);
  ~HlsVariantReader();
  HlsVariantReader(const HlsVariantReader&) = delete;
  HlsVariantReader& operator=(const HlsVariantReader&) = delete;

  int qualityId() const { return options_.qualityId; }
  bool opened() const { return opened_; }
  bool failed() const { return failed_; }
  bool done() const { return done_; }
  // Valid once opened.
  int videoIndex() const { return input_->videoIndex; }
  int audioIndex() const { return input_->audioIndex; }
  // The time base of a waiting packet's stream, fixed at opening: the
  // context itself belongs to the reading thread, whose reads may grow its
  // stream list under it.
  AVRational timeBaseOf(int streamIndex) const {
    return streamIndex == input_->videoIndex ? videoTimeBase_ : audioTimeBase_;
  }

  // The oldest waiting packet without taking it (null when none).
  const AVPacket* peek();
  // Takes the oldest waiting packet (owned by the caller), or null.
  AVPacket* take();

  // Ends the thread after the read under way and gives the open input and
  // the packets still waiting to the caller. Null when it never opened or failed.
  std::unique_ptr<OpenInput> handOver(std::deque<AVPacket*>* waiting);

 private:
  void run();
  bool open();

  const Options options_;
  std::unique_ptr<OpenInput> input_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<AVPacket*> packets_;
  AVRational videoTimeBase_{1, 90000};  // written before opened_, then fixed
  AVRational audioTimeBase_{1, 90000};
  std::atomic<bool> stopping_{false};  // aborts the read under way
  std::atomic<bool> handingOver_{false};  // ends after the read under way
  std::atomic<bool> opened_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace orvan::internal
