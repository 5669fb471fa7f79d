#include "streaming/playback/wide_io_buffer.h"

#include <chrono>

#include "streaming/live_push/ffmpeg_net_diag.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace orvan::streaming {
namespace {

// A read gathers data for at most this long before it returns what it has.
constexpr auto kFillWindow = std::chrono::milliseconds(250);

}  // namespace

AVIOContext* WideIoBuffer::open(const std::string& address, const AVIOInterruptCB* interrupt, AVDictionary** options,
                                int* error, std::atomic<int64_t>* counter, int size) {
  close();
  if (error != nullptr) *error = 0;
  if (address.empty() || size <= 0) return nullptr;
  record_.counter = counter;
  internal::TraceFFmpegNetworkOpen(address, interrupt, options != nullptr ? *options : nullptr);
  const int rc = avio_open2(&record_.inner, address.c_str(), AVIO_FLAG_READ, interrupt, options);
  if (rc < 0) {
    if (error != nullptr) *error = rc;
    record_.inner = nullptr;
    return nullptr;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
  if (buffer != nullptr)
    outer_ = avio_alloc_context(buffer, size, 0, &record_, &WideIoBuffer::readPacket, nullptr, &WideIoBuffer::seekPacket);
  if (outer_ == nullptr) {
    av_free(buffer);
    avio_closep(&record_.inner);
    return nullptr;
  }
  outer_->seekable = record_.inner->seekable;
  return outer_;
}

void WideIoBuffer::close() {
  if (outer_ != nullptr) {
    av_freep(&outer_->buffer);
    avio_context_free(&outer_);
  }
  if (record_.inner != nullptr) avio_closep(&record_.inner);
  record_.counter = nullptr;
}

int WideIoBuffer::readPacket(void* opaque, uint8_t* buffer, int size) {
  auto* record = static_cast<Record*>(opaque);
  const auto start = std::chrono::steady_clock::now();
  int filled = 0;
  while (filled < size) {
    const int got = avio_read_partial(record->inner, buffer + filled, size - filled);
    if (got <= 0) {
      if (filled > 0) break;
      return got == 0 ? AVERROR_EOF : got;
    }
    if (record->counter != nullptr) *record->counter += got;
    filled += got;
    if (std::chrono::steady_clock::now() - start >= kFillWindow) break;
    // The next read would wait on the network: return what is here.
    if (record->inner->buf_ptr >= record->inner->buf_end) break;
  }
  return filled;
}

int64_t WideIoBuffer::seekPacket(void* opaque, int64_t offset, int whence) {
  return avio_seek(static_cast<Record*>(opaque)->inner, offset, whence);
}

}  // namespace orvan::streaming
