#include "decoder/decoder_test_streams.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include "internal/webrtc_compat.h"
#include "platform/decompression_session_nal.h"

namespace orvan::test {
namespace {

constexpr int kBoxSize = 48;

void AppendPacket(EncodedStream& stream, const AVPacket& packet) {
  stream.accessUnits.emplace_back(packet.data, packet.data + packet.size);
  stream.keyFrames.push_back((packet.flags & AV_PKT_FLAG_KEY) != 0);
}

// 8-bit samples into an encoder plane, as 10-bit values when asked.
void CopyPlane(const uint8_t* source, int width, int height, bool tenBit, uint8_t* destination, int stride) {
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = source + row * width;
    uint8_t* out = destination + row * stride;
    if (!tenBit) {
      std::memcpy(out, in, width);
      continue;
    }
    for (int col = 0; col < width; ++col) {
      const uint16_t value = static_cast<uint16_t>(in[col] << 2);
      std::memcpy(out + 2 * col, &value, 2);
    }
  }
}

}  // namespace

SourcePicture MakePicture(int width, int height, int index) {
  SourcePicture picture;
  picture.width = width;
  picture.height = height;
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  picture.y.resize(static_cast<size_t>(width) * height);
  picture.u.resize(static_cast<size_t>(chromaWidth) * chromaHeight);
  picture.v.resize(picture.u.size());
  const int boxX = (index * 29) % std::max(1, width - kBoxSize);
  const int boxY = (index * 17) % std::max(1, height - kBoxSize);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const bool inBox = col >= boxX && col < boxX + kBoxSize && row >= boxY && row < boxY + kBoxSize;
      picture.y[row * width + col] = static_cast<uint8_t>(inBox ? 235 : 16 + (col * 160) / width + (row * 40) / height);
    }
  }
  for (int row = 0; row < chromaHeight; ++row) {
    for (int col = 0; col < chromaWidth; ++col) {
      picture.u[row * chromaWidth + col] = static_cast<uint8_t>(64 + (col * 128) / chromaWidth);
      picture.v[row * chromaWidth + col] = static_cast<uint8_t>(192 - (row * 128) / chromaHeight);
    }
  }
  return picture;
}

EncodedStream EncodeStream(const StreamSpec& spec) {
  EncodedStream stream;
  stream.hevc = spec.hevc;
  stream.width = spec.width;
  stream.height = spec.height;
  const AVCodec* codec = avcodec_find_encoder_by_name(spec.hevc ? "libx265" : "libx264");
  if (codec == nullptr) return stream;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = spec.width;
  context->height = spec.height;
  context->pix_fmt = spec.tenBit ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P;
  context->colorspace = static_cast<AVColorSpace>(spec.colorSpace);
  context->color_primaries = static_cast<AVColorPrimaries>(spec.colorPrimaries);
  context->color_trc = static_cast<AVColorTransferCharacteristic>(spec.colorTransfer);
  context->color_range = static_cast<AVColorRange>(spec.colorRange);
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  context->gop_size = spec.keyInterval;
  context->max_b_frames = 0;
  context->bit_rate = static_cast<int64_t>(spec.bitrateKbps) * 1000;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  if (spec.hevc) av_opt_set(context->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return stream;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = spec.width;
  frame->height = spec.height;
  frame->format = context->pix_fmt;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; i < spec.frames; ++i) {
    SourcePicture picture = MakePicture(spec.width, spec.height, spec.firstPicture + i);
    av_frame_make_writable(frame);
    const int chromaWidth = (spec.width + 1) / 2;
    CopyPlane(picture.y.data(), spec.width, spec.height, spec.tenBit, frame->data[0], frame->linesize[0]);
    CopyPlane(picture.u.data(), chromaWidth, (spec.height + 1) / 2, spec.tenBit, frame->data[1], frame->linesize[1]);
    CopyPlane(picture.v.data(), chromaWidth, (spec.height + 1) / 2, spec.tenBit, frame->data[2], frame->linesize[2]);
    frame->pts = i;
    frame->pict_type = i % spec.keyInterval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->key_frame = frame->pict_type == AV_PICTURE_TYPE_I;
    stream.pictures.push_back(std::move(picture));
    avcodec_send_frame(context, frame);
    while (avcodec_receive_packet(context, packet) == 0) {
      AppendPacket(stream, *packet);
      av_packet_unref(packet);
    }
  }
  avcodec_send_frame(context, nullptr);
  while (avcodec_receive_packet(context, packet) == 0) {
    AppendPacket(stream, *packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return stream;
}

std::vector<std::vector<uint8_t>> ParameterSetsOf(const std::vector<uint8_t>& annexB, bool hevc) {
  std::vector<std::vector<uint8_t>> sets;
  internal::forEachAnnexBNal(annexB.data(), annexB.size(), [&](const uint8_t* nal, size_t size) {
    if (internal::ClassifyParameterSet(hevc, nal, size) != internal::ParameterSetKind::kNone) {
      sets.emplace_back(nal, nal + size);
    }
  });
  return sets;
}

std::vector<uint8_t> ToLengthPrefixed(const std::vector<uint8_t>& annexB, bool hevc) {
  std::vector<uint8_t> out;
  internal::forEachAnnexBNal(annexB.data(), annexB.size(), [&](const uint8_t* nal, size_t size) {
    if (internal::ClassifyParameterSet(hevc, nal, size) != internal::ParameterSetKind::kNone) return;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
    out.insert(out.end(), nal, nal + size);
  });
  return out;
}

double LumaPsnr(const SourcePicture& source, const IVideoFrame& decoded) {
  std::shared_ptr<IVideoFrame> i420 = decoded.toI420();
  if (!i420 || i420->width() != source.width || i420->height() != source.height) return 0.0;
  double squared = 0;
  for (int row = 0; row < source.height; ++row) {
    const uint8_t* line = i420->dataY() + row * i420->strideY();
    for (int col = 0; col < source.width; ++col) {
      const double diff = static_cast<double>(line[col]) - source.y[row * source.width + col];
      squared += diff * diff;
    }
  }
  const double mse = squared / (static_cast<double>(source.width) * source.height);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int ClosestPicture(const std::vector<SourcePicture>& pictures, const IVideoFrame& decoded) {
  int best = -1;
  double bestPsnr = -1;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const double psnr = LumaPsnr(pictures[i], decoded);
    if (psnr > bestPsnr) {
      bestPsnr = psnr;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace orvan::test

namespace orvan::test {
namespace {

// libwebrtc's debug log and FFmpeg's log on stderr only for errors; the tests
// read the SDK's lines through LogCapture.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override {
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    av_log_set_level(AV_LOG_FATAL);
  }
};

[[maybe_unused]] ::testing::Environment* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
}  // namespace orvan::test
