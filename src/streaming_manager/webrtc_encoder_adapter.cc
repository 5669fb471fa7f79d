#include "streaming_manager/webrtc_encoder_adapter.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "rtc/video_frame_conversion.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "WebRTCEncoderAdapter";
constexpr int kDefaultGop = 30;  // the adapter's own key-frame cadence when gop <= 0
constexpr uint32_t kRtpClockHz = 90000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// A capture time that moves this much more or less than the encoding clock
// since the previous frame is another clock's (a source switch) or none.
constexpr int64_t kCaptureClockSlackNs = kNsPerSecond;
// The source's frame rate is measured over this much stream time, from at
// least this many frames; the encoder hears of a change of at least
// kRateChangeFps and a tenth.
constexpr int64_t kRateWindowNs = kNsPerSecond;
constexpr size_t kMinRateFrames = 3;
constexpr int kRateChangeFps = 2;
constexpr uint64_t kDropLogEvery = 30;
constexpr char kWorkerName[] = "orvan-video-encode";

// Shared by every adapter: only thins out the log.
std::atomic<uint64_t> g_queueDrops{0};
std::atomic<bool> g_zeroCopyLogged{false};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each NAL unit of an access unit, as [begin, end) without start code or
// length: Annex B when a start code leads, else 4-byte big-endian lengths
// (zero lengths skipped; a length past the end stops the scan).
template <typename Visit>
void ForEachNalUnit(const uint8_t* data, size_t size, Visit visit) {
  const bool annexB = size >= 3 && data[0] == 0 && data[1] == 0 &&
                      (data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1));
  if (!annexB) {
    size_t at = 0;
    while (at + 4 <= size) {
      const size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) |
                            size_t{data[at + 3]};
      at += 4;
      if (length == 0) continue;
      if (length > size - at) return;
      if (!visit(at, at + length)) return;
      at += length;
    }
    return;
  }
  // Start of the next start code at or after `from`, and its length.
  auto nextStart = [&](size_t from, size_t* codeLength) -> size_t {
    for (size_t i = from; i + 3 <= size; ++i) {
      if (data[i] != 0 || data[i + 1] != 0) continue;
      if (data[i + 2] == 1) {
        *codeLength = 3;
        return i;
      }
      if (i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1) {
        *codeLength = 4;
        return i;
      }
    }
    return size;
  };
  size_t codeLength = 0;
  size_t at = nextStart(0, &codeLength);
  while (at < size) {
    const size_t begin = at + codeLength;
    size_t nextLength = 0;
    const size_t next = nextStart(begin, &nextLength);
    if (begin < next && !visit(begin, next)) return;
    at = next;
    codeLength = nextLength;
  }
}

}  // namespace

class WebRTCEncoderAdapter::Sink : public webrtc::EncodedImageCallback {
 public:
  explicit Sink(WebRTCEncoderAdapter* owner) : owner_(owner) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    owner_->onEncoded(image, info);
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason reason) override {
    RTC_LOG(LS_WARNING) << kTag << ": Frame dropped, reason: " << static_cast<int>(reason);
  }

 private:
  WebRTCEncoderAdapter* owner_;
};

bool ExtractParameterSets(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* vps,
                          std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
  if (data == nullptr || size < 3) return false;
  bool haveVps = false, haveSps = false, havePps = false;
  ForEachNalUnit(data, size, [&](size_t begin, size_t end) {
    const int type = hevc ? (data[begin] >> 1) & 0x3f : data[begin] & 0x1f;
    std::vector<uint8_t>* target = nullptr;
    if (hevc && type == 32) {
      target = vps;
      haveVps = true;
    } else if (type == (hevc ? 33 : 7)) {
      target = sps;
      haveSps = true;
    } else if (type == (hevc ? 34 : 8)) {
      target = pps;
      havePps = true;
    }
    if (target != nullptr) target->assign(data + begin, data + end);
    return !(haveSps && havePps && (!hevc || haveVps));
  });
  return haveSps && havePps && (!hevc || haveVps);
}

uint64_t EncoderQueueDrops() { return g_queueDrops.load(); }

WebRTCEncoderAdapter::WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory)
    : factory_(std::move(factory)) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

WebRTCEncoderAdapter::~WebRTCEncoderAdapter() {
  release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

int WebRTCEncoderAdapter::initialize(const VideoEncoderConfig& config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  return initializeEncoderLocked(config.width, config.height);
}

int WebRTCEncoderAdapter::initializeDeferred(const VideoEncoderConfig& config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (initialized_.load()) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  configWidth_.store(config.width);
  configHeight_.store(config.height);
  configFrameRate_.store(config.frameRate);
  configGop_.store(config.gop);
  deferred_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Deferred initialization mode - config: " << config.width << "x" << config.height
                   << " @" << config.frameRate << "fps, " << config.bitrate / 1000 << "kbps, GOP=" << config.gop
                   << " frames";
  return 0;
}

int WebRTCEncoderAdapter::initializeEncoderLocked(int width, int height) {
  config_.width = width;
  config_.height = height;
  configWidth_.store(width);
  configHeight_.store(height);
  configFrameRate_.store(config_.frameRate);
  configGop_.store(config_.gop);
  const std::vector<webrtc::SdpVideoFormat> formats = factory_->GetSupportedFormats();
  if (formats.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No supported formats from factory";
    return -1;
  }
  webrtc::SdpVideoFormat format = formats.front();
  for (const auto& candidate : formats) {
    if (candidate.name == "H264") {
      format = candidate;
      break;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Selected format: " << format.ToString();
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory_->CreateVideoEncoder(format);
  if (!encoder) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create encoder for format: " << format.ToString();
    return -1;
  }
  auto sink = std::make_unique<Sink>(this);
  encoder->RegisterEncodeCompleteCallback(sink.get());

  webrtc::VideoCodec codec;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = static_cast<unsigned>(config_.bitrate / 1000);
  codec.maxBitrate = static_cast<unsigned>(config_.maxBitrate / 1000);
  codec.minBitrate = static_cast<unsigned>(config_.minBitrate / 1000);
  codec.maxFramerate = static_cast<uint32_t>(config_.frameRate);
  codec.numberOfSimulcastStreams = 0;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  if (format.name == "H264") {
    codec.codecType = webrtc::kVideoCodecH264;
    codec.H264()->numberOfTemporalLayers = 1;
    codec.H264()->keyFrameInterval = config_.gop > 0 ? config_.gop : std::numeric_limits<int>::max();
    if (config_.gop > 0) {
      RTC_LOG(LS_INFO) << kTag << ": H264 fixed GOP " << config_.gop << " frames";
    } else {
      RTC_LOG(LS_INFO) << kTag << ": H264 key frames on demand only";
    }
  } else if (format.name == "H265") {
    codec.codecType = webrtc::kVideoCodecH265;
  } else if (format.name == "VP8") {
    codec.codecType = webrtc::kVideoCodecVP8;
  } else if (format.name == "VP9") {
    codec.codecType = webrtc::kVideoCodecVP9;
  }
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 0);
  const int result = encoder->InitEncode(&codec, settings);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    RTC_LOG(LS_ERROR) << kTag << ": InitEncode failed with error: " << result;
    encoder->RegisterEncodeCompleteCallback(nullptr);
    return -1;
  }
  codecSettings_ = codec;
  encoderFps_ = config_.frameRate;
  encoder_ = std::move(encoder);
  sink_ = std::move(sink);
  {
    std::lock_guard<std::mutex> nameLock(nameMutex_);
    encoderName_ = encoder_->GetEncoderInfo().implementation_name;
  }
  bitrate_.store(config_.bitrate);
  initialized_.store(true);
  deferred_.store(false);
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << width << "x" << height << " @" << config_.frameRate << "fps, "
                   << config_.bitrate / 1000 << "kbps, codec=" << format.ToString();
  startWorker();
  return 0;
}

void WebRTCEncoderAdapter::release() {
  // Flags first, under configMutex_: the worker's deferred initialisation
  // checks them under it, and a producer's onFrame racing with this release
  // then starts no new worker once the running one is stopped.
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    initialized_.store(false);
    deferred_.store(false);
  }
  stopWorker();
  std::lock_guard<std::mutex> lock(configMutex_);
  if (encoder_) {
    encoder_->RegisterEncodeCompleteCallback(nullptr);
    encoder_->Release();
    encoder_.reset();
  }
  sink_.reset();
  initialized_.store(false);
  deferred_.store(false);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

bool WebRTCEncoderAdapter::isReady() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (initialized_.load() && encoder_) return true;
  return deferred_.load();
}

VideoEncoderConfig WebRTCEncoderAdapter::getConfig() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_;
}

std::string WebRTCEncoderAdapter::getName() const {
  // Not configMutex_: the publisher asks under its own lock, while the worker
  // may hold configMutex_ building the encoder.
  std::lock_guard<std::mutex> lock(nameMutex_);
  return encoderName_.empty() ? std::string(kTag) : encoderName_;
}

void WebRTCEncoderAdapter::setEncodedFrameCallback(EncodedVideoFrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  encodedCallback_ = std::move(callback);
}

void WebRTCEncoderAdapter::setErrorCallback(VideoEncoderErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void WebRTCEncoderAdapter::flush() {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (encoder_) RTC_LOG(LS_VERBOSE) << kTag << ": Flush called";
}

int WebRTCEncoderAdapter::setBitrate(int bitsPerSecond) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (!encoder_ || !initialized_.load()) return -1;
  bitrate_.store(bitsPerSecond);
  ratesPending_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Bitrate set to " << bitsPerSecond / 1000 << "kbps";
  return 0;
}

int WebRTCEncoderAdapter::setFrameRate(int fps) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (!encoder_ || !initialized_.load()) return -1;
  frameRate_.store(fps);
  ratesPending_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": Frame rate set to " << fps << "fps";
  return 0;
}

// On the encoding thread, before a frame: the libwebrtc encoder is not
// free-threaded, and a control thread may hold the publisher's lock that
// the encoded-frame callback needs.
void WebRTCEncoderAdapter::applyPendingRates() {
  if (!ratesPending_.exchange(false)) return;
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, static_cast<uint32_t>(std::max(0, bitrate_.load())));
  const int fps = encoderFrameRate();
  encoderFps_ = fps;
  encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, static_cast<double>(fps)));
}

int WebRTCEncoderAdapter::encoderFrameRate() const {
  const int cap = frameRate_.load() > 0 ? frameRate_.load() : configFrameRate_.load();
  const int measured = measuredFps_;
  return measured >= 1 ? std::min(measured, cap) : cap;
}

// The encoder plans each frame's size from the frame rate it was given: a
// source slower than that rate would get only part of the bit rate, so the
// rate the source really keeps (never above the set or configured one)
// reaches the encoder, as libwebrtc's own video stream encoder does.
void WebRTCEncoderAdapter::noteInputRate() {
  recentStreamNs_.push_back(streamTimeNs_);
  while (recentStreamNs_.size() > 2 && streamTimeNs_ - recentStreamNs_.front() > kRateWindowNs) {
    recentStreamNs_.pop_front();
  }
  const int64_t span = recentStreamNs_.back() - recentStreamNs_.front();
  if (recentStreamNs_.size() < kMinRateFrames || span < kRateWindowNs / 2) return;
  measuredFps_ = static_cast<int>(std::lround(static_cast<double>(recentStreamNs_.size() - 1) * kNsPerSecond / span));
  const int fps = encoderFrameRate();
  const int given = encoderFps_;
  if (std::abs(fps - given) >= std::max(kRateChangeFps, given / 10)) {
    RTC_LOG(LS_INFO) << kTag << ": source keeps " << measuredFps_ << "fps, encoder rate " << given << " -> " << fps
                     << "fps";
    ratesPending_.store(true);
  }
}

void WebRTCEncoderAdapter::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  // Pacing, once a rate is set (or from the start when held to the
  // configured rate): a producer faster than the rate loses the surplus
  // here; an idle one regains at most one second of burst.
  int rate = frameRate_.load();
  if (rate < 1 && paceConfiguredRate_.load()) rate = configFrameRate_.load();
  if (rate >= 1) {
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
    lastAcceptedNs_ = now;
  }
  if (deferred_.load() || initialized_.load()) startWorker();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.size() >= kMaxQueuedEncoderFrames) {
      queue_.pop_front();
      const uint64_t drops = g_queueDrops.fetch_add(1) + 1;
      if (drops % kDropLogEvery == 1) {
        RTC_LOG(LS_WARNING) << kTag << ": Frame queue full, dropping frames (total drops: " << drops << ")";
      }
    }
    queue_.push_back(frame);
  }
  queueSignal_.notify_one();
}

void WebRTCEncoderAdapter::startWorker() {
  if (running_.load()) return;
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Checked under queueMutex_, which stopWorker takes after release cleared
  // the flags: a start either precedes that stop or sees the flags cleared.
  if (running_.load() || !(initialized_.load() || deferred_.load())) return;
  running_.store(true);
  if (worker_.joinable()) worker_.join();  // a worker that already ended
  const uint64_t generation = workerGeneration_;
  worker_ = std::thread([this, generation] { workerLoop(generation); });
}

void WebRTCEncoderAdapter::stopWorker() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_.store(false);
    ++workerGeneration_;  // the running worker's end, whatever starts later
    worker = std::move(worker_);
  }
  queueSignal_.notify_all();
  if (worker.joinable()) {
    // A callback that releases its own encoder must not wait for itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
}

void WebRTCEncoderAdapter::workerLoop(uint64_t generation) {
  pthread_setname_np(pthread_self(), kWorkerName);
  RTC_LOG(LS_INFO) << kTag << ": Worker thread started";
  while (true) {
    std::shared_ptr<IVideoFrame> frame;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueSignal_.wait(lock, [&] { return workerGeneration_ != generation || !queue_.empty(); });
      if (workerGeneration_ != generation) break;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    encode(frame);
  }
  RTC_LOG(LS_INFO) << kTag << ": Worker thread stopped";
}

int WebRTCEncoderAdapter::encode(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return -1;
  if (deferred_.load() && !initialized_.load()) {
    std::lock_guard<std::mutex> lock(configMutex_);
    if (deferred_.load() && !initialized_.load()) {
      const int width = config_.width > 0 ? config_.width : frame->width();
      const int height = config_.height > 0 ? config_.height : frame->height();
      RTC_LOG(LS_INFO) << kTag << ": First frame received, initializing encoder with " << width << "x" << height
                       << " @" << config_.frameRate << "fps (frame: " << frame->width() << "x" << frame->height()
                       << ", config: " << config_.width << "x" << config_.height
                       << ", bitrate: " << config_.bitrate / 1000 << "kbps)";
      if (initializeEncoderLocked(width, height) != 0) {
        RTC_LOG(LS_ERROR) << kTag << ": Deferred encoder initialization failed";
        return -1;
      }
    }
  }
  if (!initialized_.load() || !encoder_) return -1;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = toWebRtcBuffer(*frame);
  if (!buffer) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to convert frame to WebRTC buffer";
    return -1;
  }
  applyPendingRates();
  const int64_t count = frameCount_.load();
  const uint32_t rtpTimestamp = rtpTimestampFor(*frame);
  noteInputRate();
  webrtc::VideoFrame input = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(rtpTimestamp)
                                 .set_timestamp_us(frame->timestampNs() / 1000)
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .set_id(static_cast<uint16_t>(count & 0xffff))
                                 .build();
  const int gop = configGop_.load() > 0 ? configGop_.load() : kDefaultGop;
  // A request the cadence's key frame answers is used up by it.
  const bool requested = keyFrameRequested_.exchange(false);
  const bool key = count % gop == 0 || requested;
  const std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                      : webrtc::VideoFrameType::kVideoFrameDelta};
  const int result = encoder_->Encode(input, &types);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    RTC_LOG(LS_WARNING) << kTag << ": Encode failed with error: " << result;
    VideoEncoderErrorCallback onError;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      onError = errorCallback_;
    }
    if (onError) onError(result, "Encode failed");
    return result;
  }
  frameCount_.fetch_add(1);
  return result;
}

// Stream time follows the frames' capture times, so the encoder's rate
// control spends its bit rate over real time whatever rate the source keeps
// (a counter over the configured rate made a faster camera's push twice its
// bit rate). A capture time that does not move forward with the encoding
// clock (none given, or another source's clock) is replaced by the time
// since the previous frame was encoded.
uint32_t WebRTCEncoderAdapter::rtpTimestampFor(const IVideoFrame& frame) {
  const int64_t nowNs = SteadyNowNs();
  const int64_t captureNs = frame.timestampNs();
  if (streamTimeNs_ < 0) {
    streamTimeNs_ = 0;
  } else {
    const int64_t encodeStep = std::max<int64_t>(nowNs - lastEncodeNs_, 0);
    const int64_t captureStep = captureNs - lastCaptureNs_;
    const bool believable = captureNs > 0 && lastCaptureNs_ > 0 && captureStep > 0 &&
                            std::abs(captureStep - encodeStep) <= kCaptureClockSlackNs;
    streamTimeNs_ += believable ? captureStep : encodeStep;
  }
  lastCaptureNs_ = captureNs;
  lastEncodeNs_ = nowNs;
  const uint64_t seconds = static_cast<uint64_t>(streamTimeNs_ / kNsPerSecond);
  const uint64_t rest = static_cast<uint64_t>(streamTimeNs_ % kNsPerSecond);
  return static_cast<uint32_t>(seconds * kRtpClockHz + rest * kRtpClockHz / kNsPerSecond);
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> WebRTCEncoderAdapter::toWebRtcBuffer(const IVideoFrame& frame) {
  const int width = configWidth_.load();
  const int height = configHeight_.load();
  if (void* pixelBuffer = frame.nativeBuffer(); pixelBuffer != nullptr) {
    // The platform encoder scales a pixel buffer itself: no copy here.
    if (rtc::scoped_refptr<webrtc::VideoFrameBuffer> wrapped =
            WrapCVPixelBufferAsWebRTCBuffer(pixelBuffer, width, height)) {
      if (!g_zeroCopyLogged.exchange(true)) {
        RTC_LOG(LS_INFO) << kTag << ": RTMP zero-copy encode path active (CVPixelBuffer \u2192 VideoToolbox)";
      }
      return wrapped;
    }
  }
  rtc::scoped_refptr<webrtc::I420Buffer> i420 = ToI420Buffer(frame);
  if (!i420) {
    const VideoFrameType type = frame.type();
    if (type != VideoFrameType::I420 && type != VideoFrameType::NV12 && type != VideoFrameType::BGRA) {
      RTC_LOG(LS_WARNING) << kTag << ": Unsupported frame type: " << static_cast<int>(type);
    }
    return nullptr;
  }
  if (initialized_.load() && width > 0 && height > 0 && (i420->width() != width || i420->height() != height)) {
    return BoxScaled(*i420, width, height);
  }
  return i420;
}

void WebRTCEncoderAdapter::onEncoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) {
  EncodedVideoFrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = encodedCallback_;
  }
  if (!callback) return;
  EncodedVideoFrame out;
  out.data.assign(image.data(), image.data() + image.size());
  out.codec = info != nullptr && info->codecType == webrtc::kVideoCodecH265 ? VideoCodecType::H265
                                                                             : VideoCodecType::H264;
  out.isKeyFrame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  if (out.isKeyFrame) {
    ExtractParameterSets(out.data.data(), out.data.size(), out.codec == VideoCodecType::H265, &out.vps, &out.sps,
                         &out.pps);
  }
  out.ptsUs = RtpTimestampToPtsUs(image.Timestamp());
  out.dtsUs = out.ptsUs;
  out.width = image._encodedWidth > 0 ? static_cast<int32_t>(image._encodedWidth) : configWidth_.load();
  out.height = image._encodedHeight > 0 ? static_cast<int32_t>(image._encodedHeight) : configHeight_.load();
  callback(out);
}

namespace {

class PushVideoEncoderControl : public IPushVideoEncoder {
 public:
  explicit PushVideoEncoderControl(std::shared_ptr<WebRTCEncoderAdapter> adapter) : adapter_(std::move(adapter)) {}
  void setBitrate(int bitsPerSecond) override { adapter_->setBitrate(bitsPerSecond); }
  void setFrameRate(int fps) override { adapter_->setFrameRate(fps); }
  void requestKeyFrame() override { adapter_->requestKeyFrame(); }
  std::string name() const override { return adapter_->getName(); }

 private:
  const std::shared_ptr<WebRTCEncoderAdapter> adapter_;
};

}  // namespace

std::shared_ptr<IPushVideoEncoder> AsPushVideoEncoder(std::shared_ptr<WebRTCEncoderAdapter> adapter) {
  if (!adapter) return nullptr;
  return std::make_shared<PushVideoEncoderControl>(std::move(adapter));
}

std::shared_ptr<WebRTCEncoderAdapter> CreateWebRTCEncoderAdapter() {
  return std::make_shared<WebRTCEncoderAdapter>(CreateWebRTCVideoEncoderFactory({"H264"}));
}

}  // namespace orvan::internal
