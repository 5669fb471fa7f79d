#include "streaming/playback/av_frame_video_frame.h"

#include <atomic>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace orvan::internal {
namespace {

class AvFrameVideoFrame : public IVideoFrame {
 public:
  AvFrameVideoFrame(AVFrame* frame, int64_t timestampNs, int rotation)
      : frame_(frame), timestampNs_(timestampNs), rotation_(rotation) {}
  ~AvFrameVideoFrame() override { av_frame_free(&frame_); }

  VideoFrameType type() const override { return VideoFrameType::I420; }
  int32_t width() const override { return frame_->width; }
  int32_t height() const override { return frame_->height; }
  int32_t rotation() const override { return rotation_; }
  int64_t timestampNs() const override { return timestampNs_; }
  const uint8_t* dataY() const override { return frame_->data[0]; }
  const uint8_t* dataU() const override { return frame_->data[1]; }
  const uint8_t* dataV() const override { return frame_->data[2]; }
  const uint8_t* dataUV() const override { return nullptr; }
  int32_t strideY() const override { return frame_->linesize[0]; }
  int32_t strideU() const override { return frame_->linesize[1]; }
  int32_t strideV() const override { return frame_->linesize[2]; }
  int32_t strideUV() const override { return 0; }
  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeBuffer() const override { return nullptr; }
  void retain() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t refCount() const override { return refs_.load(); }
  std::shared_ptr<IVideoFrame> toI420() const override {
    AVFrame* copy = av_frame_clone(frame_);
    if (copy == nullptr) return {};
    return std::make_shared<AvFrameVideoFrame>(copy, timestampNs_, rotation_);
  }
  std::shared_ptr<IVideoFrame> toRGBA() const override { return {}; }

 private:
  AVFrame* frame_;
  const int64_t timestampNs_;
  const int rotation_;
  std::atomic<int32_t> refs_{1};
};

}  // namespace

I420Converter::~I420Converter() { sws_freeContext(sws_); }

std::shared_ptr<IVideoFrame> I420Converter::wrap(const AVFrame* frame, int64_t timestampNs, int rotation) {
  if (frame->width < 1 || frame->height < 1) return {};
  AVFrame* out = nullptr;
  if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
    out = av_frame_clone(frame);
  } else {
    out = av_frame_alloc();
    if (out == nullptr) return {};
    out->format = AV_PIX_FMT_YUV420P;
    out->width = frame->width;
    out->height = frame->height;
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                nullptr, nullptr);
    if (sws_ == nullptr || av_frame_get_buffer(out, 0) < 0 ||
        sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) <= 0) {
      av_frame_free(&out);
      return {};
    }
  }
  if (out == nullptr) return {};
  return std::shared_ptr<IVideoFrame>(std::make_shared<AvFrameVideoFrame>(out, timestampNs, rotation));
}

}  // namespace orvan::internal
