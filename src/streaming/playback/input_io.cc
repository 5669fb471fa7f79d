#include "streaming/playback/input_io.h"

#include <chrono>

#include "streaming/live_push/ffmpeg_net_diag.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace orvan::internal {
namespace {

constexpr int kNestedBufferBytes = 64 * 1024;

// The opaque record of one nested stream. FFmpeg may search an I/O context's
// opaque for options as if it were an object with a class; the null first
// member makes that search end here.
struct NestedStream {
  const void* noClass = nullptr;
  AVIOContext* inner = nullptr;
  InputIo* io = nullptr;
};

int ReadNested(void* opaque, uint8_t* buffer, int size) {
  auto* s = static_cast<NestedStream*>(opaque);
  const int64_t start = SteadyNowNs();
  const int got = avio_read_partial(s->inner, buffer, size);
  if (got > 0) s->io->count(got, SteadyNowNs() - start);
  return got == 0 ? AVERROR_EOF : got;
}

int64_t SeekNested(void* opaque, int64_t offset, int whence) {
  return avio_seek(static_cast<NestedStream*>(opaque)->inner, offset, whence);
}

int OpenNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* io = static_cast<InputIo*>(s->opaque);
  AVDictionary* opts = nullptr;
  if (options != nullptr) av_dict_copy(&opts, *options, 0);
  av_dict_set(&opts, "protocol_whitelist", io->protocols().c_str(), 0);
  av_dict_set_int(&opts, "rw_timeout", io->timeoutUs(), AV_DICT_DONT_OVERWRITE);
  AVIOContext* inner = nullptr;
  TraceFFmpegNetworkOpen(url, &s->interrupt_callback, opts);
  const int rc = avio_open2(&inner, url, flags, &s->interrupt_callback, &opts);
  av_dict_free(&opts);
  if (rc < 0) return rc;
  // The input itself (a variant's first playlist) is closed by
  // avformat_close_input, or by a failed avformat_open_input, with
  // avio_close rather than io_close2: only FFmpeg's own context survives
  // that. Its few bytes go uncounted; segments and reloads are ours.
  if (pb == &s->pb) {
    *pb = inner;
    return 0;
  }
  auto* nested = new NestedStream;
  nested->inner = inner;
  nested->io = io;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kNestedBufferBytes));
  AVIOContext* outer =
      buffer == nullptr ? nullptr
                        : avio_alloc_context(buffer, kNestedBufferBytes, 0, nested, &ReadNested, nullptr, &SeekNested);
  if (outer == nullptr) {
    av_free(buffer);
    avio_closep(&inner);
    delete nested;
    return AVERROR(ENOMEM);
  }
  outer->seekable = inner->seekable;
  *pb = outer;
  return 0;
}

int CloseNested(AVFormatContext*, AVIOContext* pb) {
  if (pb == nullptr) return 0;
  // FFmpeg's own context, handed back for the input itself.
  if (pb->read_packet != &ReadNested) return avio_close(pb);
  auto* nested = static_cast<NestedStream*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  if (nested != nullptr) {
    avio_closep(&nested->inner);
    delete nested;
  }
  return 0;
}

int Interrupt(void* opaque) { return static_cast<const InputIo*>(opaque)->shouldAbort() ? 1 : 0; }

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

InputIo::InputIo(std::string protocols, int64_t timeoutUs) : protocols_(std::move(protocols)), timeoutUs_(timeoutUs) {}

void InputIo::install(AVFormatContext* ctx, bool nestedOpens) {
  ctx->interrupt_callback.callback = &Interrupt;
  ctx->interrupt_callback.opaque = this;
  if (!nestedOpens) return;
  ctx->opaque = this;
  ctx->io_open = &OpenNested;
  ctx->io_close2 = &CloseNested;
}

void InputIo::addNestedOpenOptions(AVDictionary** options) {
  av_dict_set(options, "http_persistent", "0", 0);
  av_dict_set(options, "http_multiple", "0", 0);
}

void InputIo::armDeadline(int64_t ns) { deadlineNs_ = SteadyNowNs() + ns; }

void InputIo::count(int64_t bytes, int64_t ns) {
  bytes_ += bytes;
  busyNs_ += ns;
  if (auto* counter = byteCounter_.load()) *counter += bytes;
}

AVIOInterruptCB InputIo::interruptCallback() const {
  AVIOInterruptCB cb;
  cb.callback = &Interrupt;
  cb.opaque = const_cast<InputIo*>(this);
  return cb;
}

bool InputIo::shouldAbort() const {
  if (abortTest_ && abortTest_()) return true;
  const int64_t deadline = deadlineNs_;
  return deadline != 0 && SteadyNowNs() > deadline;
}

}  // namespace orvan::internal
