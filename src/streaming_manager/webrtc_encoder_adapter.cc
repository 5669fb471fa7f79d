#include "streaming_manager/webrtc_encoder_adapter.h"

#include <chrono>
#include <limits>

#include "api/video/encoded_image.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc/video_frame_conversion.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRTCEncoderAdapter";
constexpr int kDefaultFrameRate = 30;
constexpr int kDefaultGop = 30;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Start of each NAL unit's payload (after its start code) and its end.
std::vector<std::pair<size_t, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, size_t>> units;
  size_t at = 0;
  auto nextStart = [&](size_t from, size_t* codeLength) -> size_t {
    for (size_t i = from; i + 3 <= size; ++i) {
      if (data[i] == 0 && data[i + 1] == 0) {
        if (data[i + 2] == 1) {
          *codeLength = 3;
          return i;
        }
        if (i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1) {
          *codeLength = 4;
          return i;
        }
      }
    }
    return size;
  };
  size_t codeLength = 0;
  at = nextStart(0, &codeLength);
  while (at < size) {
    const size_t begin = at + codeLength;
    size_t nextLength = 0;
    const size_t next = nextStart(begin, &nextLength);
    units.emplace_back(begin, next);
    at = next;
    codeLength = nextLength;
  }
  return units;
}

}  // namespace

class WebRTCEncoderAdapter::Sink : public webrtc::EncodedImageCallback {
 public:
  explicit Sink(WebRTCEncoderAdapter* owner) : owner_(owner) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    owner_->onEncoded(image);
    return Result(Result::OK);
  }

 private:
  WebRTCEncoderAdapter* owner_;
};

bool ExtractParameterSets(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* vps,
                          std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
  if (data == nullptr) return false;
  bool haveVps = false, haveSps = false, havePps = false;
  for (const auto& [begin, end] : SplitAnnexB(data, size)) {
    if (begin >= end) continue;
    std::vector<uint8_t> unit(data + begin, data + end);
    const int type = hevc ? (data[begin] >> 1) & 0x3f : data[begin] & 0x1f;
    if (hevc ? type == 32 : false) {
      if (vps) *vps = std::move(unit);
      haveVps = true;
    } else if (hevc ? type == 33 : type == 7) {
      if (sps) *sps = std::move(unit);
      haveSps = true;
    } else if (hevc ? type == 34 : type == 8) {
      if (pps) *pps = std::move(unit);
      havePps = true;
    }
  }
  return haveSps && havePps && (!hevc || haveVps);
}

WebRTCEncoderAdapter::WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory)
    : factory_(std::move(factory)), sink_(std::make_unique<Sink>(this)) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

WebRTCEncoderAdapter::~WebRTCEncoderAdapter() {
  release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

int WebRTCEncoderAdapter::initializeDeferred(const VideoEncoderConfig& config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (encoder_ != nullptr) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  if (config_.frameRate <= 0) config_.frameRate = kDefaultFrameRate;
  bitrate_.store(config_.bitrate);
  configuredFrameRate_.store(config_.frameRate);
  deferred_ = true;
  failed_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Deferred initialization mode - config: " << config_.width << "x" << config_.height
                   << " @" << config_.frameRate << "fps, " << config_.bitrate / 1000 << "kbps, GOP=" << config_.gop
                   << " frames";
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    if (!running_) {
      running_ = true;
      worker_ = std::thread([this] { workerLoop(); });
    }
  }
  return 0;
}

void WebRTCEncoderAdapter::release() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_ = false;
    queue_.clear();
  }
  queueSignal_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(configMutex_);
  if (encoder_) {
    encoder_->RegisterEncodeCompleteCallback(nullptr);
    encoder_->Release();
    encoder_.reset();
    RTC_LOG(LS_INFO) << kTag << ": Released";
  }
  deferred_ = false;
}

bool WebRTCEncoderAdapter::isReady() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return encoder_ != nullptr || deferred_;
}

void WebRTCEncoderAdapter::setEncodedFrameCallback(EncodedCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  encodedCallback_ = std::move(callback);
}

void WebRTCEncoderAdapter::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void WebRTCEncoderAdapter::setBitrate(int bitsPerSecond) {
  if (bitsPerSecond < 1) return;
  bitrate_.store(bitsPerSecond);
  ratesChanged_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Bitrate set to " << bitsPerSecond / 1000 << "kbps";
}

void WebRTCEncoderAdapter::setFrameRate(int fps) {
  if (fps < 1) return;
  frameRate_.store(fps);
  ratesChanged_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Frame rate set to " << fps << "fps";
}

std::string WebRTCEncoderAdapter::name() const {
  // Not configMutex_: the publisher asks under its own lock, while the worker
  // holds configMutex_ and hands frames to that publisher.
  std::lock_guard<std::mutex> lock(nameMutex_);
  return encoderName_.empty() ? std::string(kTag) : encoderName_;
}

void WebRTCEncoderAdapter::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  // Pacing: a producer faster than the target rate loses the surplus here
  // rather than in the encoder's queue; an idle producer regains at most one
  // second of burst.
  // Never configMutex_ here: the worker holds it while it builds the encoder
  // and while it encodes, and the producer must not wait for either.
  int rate = frameRate_.load();
  if (rate < 1) rate = configuredFrameRate_.load();
  const int64_t now = SteadyNowNs();
  if (rate != paceRate_ || paceStartNs_ == 0) {
    paceRate_ = rate;
    paceStartNs_ = now;
    paceCount_ = 1;
  } else {
    const int64_t allowed = (now - paceStartNs_) / 1000000 * rate;
    if (paceCount_ * 1000 > allowed) return;
    const int64_t t = allowed / 1000;
    paceCount_ = t - (paceCount_ + 1) > rate ? t - rate : paceCount_ + 1;
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (!running_) return;
  if (queue_.size() >= kMaxQueuedEncoderFrames) {
    // The encoder falls behind (a loaded machine, a large picture): the
    // oldest frame goes. One line for the first and one per hundred after.
    queue_.pop_front();
    if (queueDrops_++ % 100 == 0) {
      RTC_LOG(LS_WARNING) << kTag << ": encoder behind, dropped the oldest queued frame (" << queueDrops_
                          << " so far)";
    }
  }
  queue_.push_back(frame);
  queueSignal_.notify_one();
}

void WebRTCEncoderAdapter::workerLoop() {
  while (true) {
    std::shared_ptr<IVideoFrame> frame;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueSignal_.wait(lock, [this] { return !running_ || !queue_.empty(); });
      if (!running_) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    encodeOne(frame);
  }
}

bool WebRTCEncoderAdapter::buildEncoderLocked(int width, int height) {
  config_.width = width;
  config_.height = height;
  const std::vector<webrtc::SdpVideoFormat> formats = factory_->GetSupportedFormats();
  if (formats.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No supported formats from factory";
    return false;
  }
  webrtc::SdpVideoFormat format = formats.front();
  for (const auto& candidate : formats) {
    if (candidate.name == "H264") {
      format = candidate;
      break;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Selected format: " << format.ToString();
  encoder_ = factory_->CreateVideoEncoder(format);
  if (!encoder_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create encoder for format: " << format.ToString();
    return false;
  }
  encoder_->RegisterEncodeCompleteCallback(sink_.get());
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = static_cast<unsigned>(config_.bitrate / 1000);
  codec.maxBitrate = static_cast<unsigned>(std::max(config_.maxBitrate, config_.bitrate) / 1000);
  codec.minBitrate = static_cast<unsigned>(std::min(config_.minBitrate, config_.bitrate) / 1000);
  codec.maxFramerate = static_cast<uint32_t>(config_.frameRate);
  codec.numberOfSimulcastStreams = 0;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  codec.H264()->numberOfTemporalLayers = 1;
  codec.H264()->keyFrameInterval = config_.gop > 0 ? config_.gop : std::numeric_limits<int>::max();
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 0);
  const int result = encoder_->InitEncode(&codec, settings);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    RTC_LOG(LS_ERROR) << kTag << ": InitEncode failed with error: " << result;
    encoder_->RegisterEncodeCompleteCallback(nullptr);
    encoder_.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> nameLock(nameMutex_);
    encoderName_ = encoder_->GetEncoderInfo().implementation_name;
  }
  ratesChanged_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << width << "x" << height << " @" << config_.frameRate << "fps, "
                   << config_.bitrate / 1000 << "kbps, codec=" << format.ToString();
  return true;
}

void WebRTCEncoderAdapter::applyRatesLocked() {
  const int fps = frameRate_.load() > 0 ? frameRate_.load() : config_.frameRate;
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, static_cast<uint32_t>(bitrate_.load()));
  encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, static_cast<double>(fps)));
}

void WebRTCEncoderAdapter::encodeOne(const std::shared_ptr<IVideoFrame>& frame) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = ToI420Buffer(*frame);
  if (!buffer) return;
  std::lock_guard<std::mutex> lock(configMutex_);
  if (failed_) return;
  if (!encoder_) {
    const int width = config_.width > 0 ? config_.width : buffer->width();
    const int height = config_.height > 0 ? config_.height : buffer->height();
    if (!buildEncoderLocked(width, height)) {
      failed_ = true;
      ErrorCallback onError;
      {
        std::lock_guard<std::mutex> callbackLock(callbackMutex_);
        onError = errorCallback_;
      }
      if (onError) onError(-1, "video encoder could not be initialized");
      return;
    }
    keyFrameRequested_.store(true);
  }
  if (buffer->width() != config_.width || buffer->height() != config_.height) {
    buffer = BoxScaled(*buffer, config_.width, config_.height);
  }
  if (ratesChanged_.exchange(false)) applyRatesLocked();
  const int64_t captureUs = frame->timestampNs() > 0 ? frame->timestampNs() / 1000 : SteadyNowNs() / 1000;
  const uint32_t rtpTimestamp = static_cast<uint32_t>(captureUs * 90 / 1000);
  {
    std::lock_guard<std::mutex> ptsLock(ptsMutex_);
    pendingPts_.emplace_back(rtpTimestamp, captureUs);
    if (pendingPts_.size() > 16) pendingPts_.pop_front();
  }
  webrtc::VideoFrame input = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(rtpTimestamp)
                                 .set_timestamp_us(captureUs)
                                 .build();
  const int gop = config_.gop > 0 ? config_.gop : kDefaultGop;
  const bool key = keyFrameRequested_.exchange(false) || framesIn_ % gop == 0;
  std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                : webrtc::VideoFrameType::kVideoFrameDelta};
  if (encoder_->Encode(input, &types) == WEBRTC_VIDEO_CODEC_OK) ++framesIn_;
}

void WebRTCEncoderAdapter::onEncoded(const webrtc::EncodedImage& image) {
  if (image.size() == 0) return;
  EncodedVideoFrame out;
  out.data.assign(image.data(), image.data() + image.size());
  out.isKeyFrame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  out.codec = VideoCodecType::H264;
  out.width = static_cast<int32_t>(image._encodedWidth);
  out.height = static_cast<int32_t>(image._encodedHeight);
  {
    std::lock_guard<std::mutex> lock(ptsMutex_);
    for (const auto& [rtp, us] : pendingPts_) {
      if (rtp == image.Timestamp()) out.ptsUs = us;
    }
  }
  out.dtsUs = out.ptsUs;
  if (out.isKeyFrame) ExtractParameterSets(out.data.data(), out.data.size(), false, nullptr, &out.sps, &out.pps);
  encodedFrames_.fetch_add(1);
  EncodedCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = encodedCallback_;
  }
  if (callback) callback(out);
}

std::shared_ptr<WebRTCEncoderAdapter> CreateWebRTCEncoderAdapter() {
  return std::make_shared<WebRTCEncoderAdapter>(CreateWebRTCVideoEncoderFactory({"H264"}));
}

}  // namespace orvan::internal
