// Synthetic pictures, a libavcodec decoder and PSNR for the encoder tests and
// the encode benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "rtc_base/time_utils.h"

namespace orvan::test {

// Screen-like moving content: a diagonal sawtooth ramp that slides, a
// checkerboard box that travels across the picture, and smooth chroma bands.
// With `noise`, a fixed pseudo-random texture on top makes every bit count.
inline rtc::scoped_refptr<webrtc::I420Buffer> MovingPattern(int width, int height, int index, bool noise = false) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  const int box = std::max(16, std::min(width, height) / 4);
  const int boxX = (index * 24) % std::max(1, width - box);
  const int boxY = (index * 12) % std::max(1, height - box);
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < width; ++x) {
      int value = 16 + (x * 3 + y * 2 + 8 * index) % 220;
      if (x >= boxX && x < boxX + box && y >= boxY && y < boxY + box) {
        value = (((x - boxX) / 16 + (y - boxY) / 16) % 2) != 0 ? 235 : 40;
      }
      if (noise) {
        seed = seed * 1103515245u + 12345u;
        value += static_cast<int>((seed >> 16) % 41) - 20;
      }
      row[x] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    }
  }
  for (int y = 0; y < buffer->ChromaHeight(); ++y) {
    uint8_t* u = buffer->MutableDataU() + y * buffer->StrideU();
    uint8_t* v = buffer->MutableDataV() + y * buffer->StrideV();
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      u[x] = static_cast<uint8_t>(96 + (x / 2 + 2 * index) % 64);
      v[x] = static_cast<uint8_t>(96 + (y / 2 + index) % 64);
    }
  }
  return buffer;
}

// Desktop-like content: a static page with paragraphs of text-like glyphs
// between blank margins and gaps, and one window (a third of the width and
// height) whose text scrolls by 8 rows a frame while the window itself moves
// by 4 pixels; everything else stays put.
inline rtc::scoped_refptr<webrtc::I420Buffer> DesktopPattern(int width, int height, int index) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  const int winW = width / 3;
  const int winH = height / 3;
  const int winX = (width / 6 + 4 * index) % std::max(1, width - winW);
  const int winY = height / 4;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < width; ++x) {
      const bool inWindow = x >= winX && x < winX + winW && y >= winY && y < winY + winH;
      const int yy = inWindow ? y - winY + 8 * index : y;
      const int xx = inWindow ? x - winX : x;
      // 8x16 glyph cells on 20-pixel lines, paragraphs of 6 lines with a
      // blank line between, a blank margin, words of up to 7 cells.
      const int line = yy / 20;
      const int cell = xx / 8;
      const uint32_t hash = static_cast<uint32_t>(line * 7919 + cell * 104729) * 2654435761u;
      const bool text = (line % 7) != 6 && xx >= 48 && xx < (inWindow ? winW - 16 : width * 2 / 3) &&
                        (cell % 8) != 7 && (yy % 20) >= 3 && (yy % 20) < 15;
      const bool glyph = text && (hash >> 29) > 1;
      const bool stroke = glyph && (((xx % 8) == 2) || ((yy % 20) == 9) || (((xx + yy) % 7) == 0));
      row[x] = static_cast<uint8_t>(stroke ? 60 : (inWindow ? 235 : 225));
    }
  }
  for (int y = 0; y < buffer->ChromaHeight(); ++y) {
    uint8_t* u = buffer->MutableDataU() + y * buffer->StrideU();
    uint8_t* v = buffer->MutableDataV() + y * buffer->StrideV();
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      const bool inWindow = 2 * x >= winX && 2 * x < winX + winW && 2 * y >= winY && 2 * y < winY + winH;
      u[x] = inWindow ? 140 : 128;
      v[x] = inWindow ? 120 : 128;
    }
  }
  return buffer;
}

inline webrtc::VideoFrame MakeFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, uint32_t rtpTimestamp,
                                    uint16_t id = 0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(rtpTimestamp)
      .set_timestamp_us(rtc::TimeMicros())
      .set_id(id)
      .build();
}

// PSNR of one plane; 99 for identical planes.
inline double PlanePsnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  double squared = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int d = static_cast<int>(a[y * strideA + x]) - static_cast<int>(b[y * strideB + x]);
      squared += d * d;
    }
  }
  if (squared == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * width * height / squared);
}

// Luma PSNR, the usual figure for codec comparisons.
inline double LumaPsnr(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b) {
  return PlanePsnr(a.DataY(), a.StrideY(), b.DataY(), b.StrideY(), a.width(), a.height());
}

// Decodes access units (Annex B for H.264/H.265, raw frames for VP8/VP9) with
// FFmpeg's software decoders, one picture out per unit (slice threads only,
// so nothing is held back).
class AvDecoder {
 public:
  explicit AvDecoder(bool hevc) : AvDecoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264) {}
  explicit AvDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_type = FF_THREAD_SLICE;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // The picture of `accessUnit`, or null when the decoder gave none.
  rtc::scoped_refptr<webrtc::I420Buffer> decode(const uint8_t* data, size_t size) {
    std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), data, size);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(context_, packet_) < 0) return nullptr;
    rtc::scoped_refptr<webrtc::I420Buffer> out;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
        out = webrtc::I420Buffer::Copy(frame_->width, frame_->height, frame_->data[0], frame_->linesize[0],
                                       frame_->data[1], frame_->linesize[1], frame_->data[2], frame_->linesize[2]);
      }
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Keeps a copy of every encoded image handed to it.
class CollectingCallback : public webrtc::EncodedImageCallback {
 public:
  struct Image {
    std::vector<uint8_t> data;
    bool keyFrame = false;
    uint32_t rtpTimestamp = 0;
    int width = 0;
    int height = 0;
    webrtc::VideoCodecType codecType = webrtc::kVideoCodecGeneric;
    bool idr = false;
    int playoutMin = -1;
    int playoutMax = -1;
  };

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    Image copy;
    copy.data.assign(image.data(), image.data() + image.size());
    copy.keyFrame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    copy.rtpTimestamp = image.Timestamp();
    copy.width = static_cast<int>(image._encodedWidth);
    copy.height = static_cast<int>(image._encodedHeight);
    copy.playoutMin = image.playout_delay_.min_ms;
    copy.playoutMax = image.playout_delay_.max_ms;
    if (info != nullptr) {
      copy.codecType = info->codecType;
      if (info->codecType == webrtc::kVideoCodecH264) copy.idr = info->codecSpecific.H264.idr_frame;
    }
    images.push_back(std::move(copy));
    return Result(Result::OK);
  }

  std::vector<Image> images;
};

}  // namespace orvan::test
