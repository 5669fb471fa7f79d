#include "streaming/webrtc_hw_video_decoder.h"

#include <algorithm>

#include "api/video/video_frame.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/packet_receive_range.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "streaming/video_decoder_factory.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRtcHwVideoDecoder";
constexpr char kNoDecoderName[] = "OrvanHW";

}  // namespace

WebRtcHwVideoDecoder::WebRtcHwVideoDecoder(int codec)
    : codec_(codec),
      handoff_(std::make_unique<DecodedFrameHandoff>(
          [this](webrtc::VideoFrame& frame) {
            if (webrtc::DecodedImageCallback* callback = callback_.load()) callback->Decoded(frame);
          },
          [](const webrtc::VideoFrame& frame) {
            // libwebrtc counts it dropped once a later frame comes out.
            if (!diagnostics::frame_trace::Enabled()) return;
            if (auto* native = dynamic_cast<OrvanNativeFrameBuffer*>(frame.video_frame_buffer().get())) {
              diagnostics::frame_trace::OnDropped(native->frame().get(), "superseded");
            }
          })) {}

WebRtcHwVideoDecoder::~WebRtcHwVideoDecoder() { Release(); }

std::unique_ptr<IVideoDecoder> WebRtcHwVideoDecoder::createHw() {
  std::unique_ptr<IVideoDecoder> decoder = createVideoDecoder(codec_, nullptr, nullptr);
  if (!decoder) return nullptr;
  // No configuration record: the decoder works from the parameter sets of the
  // Annex-B stream, which the sender repeats before every key frame.
  if (!decoder->init(codec_, width_, height_, nullptr, 0)) return nullptr;
  decoder->setFrameCallback([this](std::shared_ptr<IVideoFrame> frame) { deliverFrame(std::move(frame)); });
  decoder->setAsyncOutput(true);
  return decoder;
}

bool WebRtcHwVideoDecoder::Configure(const Settings& settings) {
  width_ = settings.max_render_resolution().Width();
  height_ = settings.max_render_resolution().Height();
  std::unique_ptr<IVideoDecoder> made = createHw();
  if (!made) {
    RTC_LOG(LS_WARNING) << kTag << ": HW decoder unavailable — software fallback will take over";
    return false;
  }
  hw_ = std::move(made);
  RTC_LOG(LS_INFO) << kTag << ": configured (" << hw_->name() << " HW), " << width_ << "x" << height_;
  return true;
}

void WebRtcHwVideoDecoder::dumpEncoded(const webrtc::EncodedImage& image) const {
  const auto [firstUs, lastUs] = diagnostics::PacketReceiveRangeUs(image.PacketInfos());
  diagnostics::frame_trace::DumpEncoded(codec_ == kVideoCodecIdHevc, image.data(), image.size(), image.Timestamp(),
                                        image._frameType == webrtc::VideoFrameType::kVideoFrameKey,
                                        static_cast<int32_t>(image._encodedWidth),
                                        static_cast<int32_t>(image._encodedHeight), firstUs, lastUs,
                                        diagnostics::frame_trace::NowUs());
}

int32_t WebRtcHwVideoDecoder::Decode(const webrtc::EncodedImage& image, bool missingFrames, int64_t renderTimeMs) {
  if (!hw_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (!image.GetEncodedData() || image.data() == nullptr || image.size() == 0) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  const uint32_t rtpTimestamp = image.Timestamp();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (pending_.size() >= kMaxPendingTimestamps) pending_.pop_front();
    pending_.push_back(rtpTimestamp);
  }
  if (diagnostics::frame_trace::DumpEnabled()) dumpEncoded(image);
  if (hw_->decode(image.data(), static_cast<int>(image.size()), static_cast<int64_t>(rtpTimestamp))) {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  {
    // No frame will come for this input.
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = std::find(pending_.rbegin(), pending_.rend(), rtpTimestamp);
    if (queued != pending_.rend()) pending_.erase(std::next(queued).base());
  }
  if (hw_->needsSoftwareFallback()) {
    RTC_LOG(LS_WARNING) << kTag << ": unrecoverable HW error; requesting immediate software fallback";
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  RTC_LOG(LS_WARNING) << kTag << ": decode() failed";
  return WEBRTC_VIDEO_CODEC_ERROR;
}

void WebRtcHwVideoDecoder::deliverFrame(std::shared_ptr<IVideoFrame> frame) {
  webrtc::DecodedImageCallback* callback = callback_.load();
  if (callback == nullptr || !frame) return;
  // The RTP timestamp went in as the presentation time and comes back on the
  // frame, so each output names its own input whatever the output order.
  uint32_t rtpTimestamp = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame->timestampNs() == kUnknownPtsNs) {
      if (!pending_.empty()) {
        rtpTimestamp = pending_.front();
        pending_.pop_front();
      }
    } else {
      rtpTimestamp = static_cast<uint32_t>(frame->timestampNs());
      auto queued = std::find(pending_.begin(), pending_.end(), rtpTimestamp);
      if (queued != pending_.end()) pending_.erase(queued);
    }
  }
  if (diagnostics::frame_trace::Enabled()) {
    diagnostics::frame_trace::OnDecoded(frame.get(), -1, rtpTimestamp, frame->width(), frame->height(), -1, -1,
                                        diagnostics::frame_trace::NowUs(), -1);
  }
  webrtc::VideoFrame decoded = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(OrvanNativeFrameBuffer::Create(std::move(frame)))
                                   .set_timestamp_rtp(rtpTimestamp)
                                   .build();
  handoff_->push(std::move(decoded));
}

int32_t WebRtcHwVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t WebRtcHwVideoDecoder::Release() {
  if (hw_) {
    hw_->release();
    hw_.reset();
  }
  // The platform decoder has stopped: frames it decoded that are not out yet
  // are dropped, and nothing reaches the callback after this.
  handoff_->flush();
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
  return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoDecoder::DecoderInfo WebRtcHwVideoDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = ImplementationName();
  info.is_hardware_accelerated = true;
  return info;
}

// This libwebrtc's default name is "unknown"; report the same as GetDecoderInfo.
const char* WebRtcHwVideoDecoder::ImplementationName() const { return hw_ ? hw_->name() : kNoDecoderName; }

size_t WebRtcHwVideoDecoder::pendingTimestampCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace orvan::internal
