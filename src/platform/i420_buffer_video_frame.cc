#include "platform/i420_buffer_video_frame.h"

#include "internal/video_frame.h"

namespace orvan {

I420BufferVideoFrame::I420BufferVideoFrame(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                                           int64_t timestampNs, int32_t rotation)
    : buffer_(std::move(buffer)), timestampNs_(timestampNs), rotation_(rotation) {}

void I420BufferVideoFrame::retain() { refCount_.fetch_add(1, std::memory_order_seq_cst); }

void I420BufferVideoFrame::release() {
  if (refCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

int32_t I420BufferVideoFrame::refCount() const { return refCount_.load(std::memory_order_seq_cst); }

std::shared_ptr<IVideoFrame> I420BufferVideoFrame::toI420() const {
  return VideoFrameFactory::createI420Frame(width(), height(), dataY(), strideY(), dataU(), strideU(), dataV(),
                                            strideV(), timestampNs_, rotation_);
}

// As for an I420 frame in memory: no RGBA conversion.
std::shared_ptr<IVideoFrame> I420BufferVideoFrame::toRGBA() const { return nullptr; }

std::shared_ptr<IVideoFrame> CreateI420BufferVideoFrame(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                                                        int64_t timestampNs, int32_t rotation) {
  if (!buffer) return nullptr;
  auto* frame = new I420BufferVideoFrame(std::move(buffer), timestampNs, rotation);
  return std::shared_ptr<IVideoFrame>(frame, [](IVideoFrame* f) { f->release(); });
}

}  // namespace orvan
