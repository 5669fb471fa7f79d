#include "encoder/vt_video_encoder_core.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "api/video/i420_buffer.h"
#include "internal/webrtc_compat.h"
#include "libyuv/convert_from.h"
#include "libyuv/scale.h"
#include "platform/pixel_buffer_frame_buffer.h"

namespace orvan::internal {
namespace {

constexpr int32_t kRtpClockRate = 90000;
constexpr uint32_t kDefaultFrameRate = 30;
constexpr uint32_t kDefaultBitrate = 2000000;
constexpr int32_t kMaxFixedGop = 99999;
constexpr int32_t kOnDemandKeyFrameInterval = 2147483647;
// Rate changes smaller than this share of the current bitrate are ignored.
constexpr uint64_t kBitrateChangePercent = 15;
// Frames the session drops to keep its rate are logged once per this many.
constexpr uint64_t kDropLogInterval = 300;

constexpr ColorAttachments kBt709{YCbCrMatrix::kITU_R_709_2, ColorPrimaries::kITU_R_709_2,
                                  TransferFunction::kITU_R_709_2};

// Once-per-process notes of the zero-copy paths, shared by all cores.
std::atomic<bool> loggedZeroCopy{false};
std::atomic<bool> loggedScaledZeroCopy{false};

uint32_t ReadLength(const uint8_t* p, int size) {
  switch (size) {
    case 1: return p[0];
    case 2: return (uint32_t{p[0]} << 8) | p[1];
    case 4: return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    default: return 0;
  }
}

int64_t ToMilliseconds(const MediaTime& t) { return t.value * 1000 / t.timescale; }

bool CopyI420ToNV12(const webrtc::I420BufferInterface& src, PixelBuffer& dst) {
  const int w = dst.width();
  const int h = dst.height();
  uint8_t* y = dst.baseAddressOfPlane(0);
  uint8_t* uv = dst.baseAddressOfPlane(1);
  const int strideY = static_cast<int>(dst.bytesPerRowOfPlane(0));
  const int strideUV = static_cast<int>(dst.bytesPerRowOfPlane(1));
  if (src.width() == w && src.height() == h) {
    return libyuv::I420ToNV12(src.DataY(), src.StrideY(), src.DataU(), src.StrideU(), src.DataV(), src.StrideV(), y,
                              strideY, uv, strideUV, w, h) == 0;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(w, h);
  scaled->ScaleFrom(src);
  return libyuv::I420ToNV12(scaled->DataY(), scaled->StrideY(), scaled->DataU(), scaled->StrideU(), scaled->DataV(),
                            scaled->StrideV(), y, strideY, uv, strideUV, w, h) == 0;
}

}  // namespace

void LogOSStatus(const char* what, int status) {
  if (status == 0) return;
  const std::string description = SessionStatusDescription(status);
  if (description.empty()) {
    RTC_LOG(LS_ERROR) << "VTVideoEncoderCore" << ": " << what << " failed with status " << status;
  } else {
    RTC_LOG(LS_ERROR) << "VTVideoEncoderCore" << ": " << what << " failed: " << description << " (status=" << status
                      << ")";
  }
}

VTVideoEncoderCore::VTVideoEncoderCore() { RTC_LOG(LS_INFO) << kName << ": Created"; }

VTVideoEncoderCore::~VTVideoEncoderCore() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
  RTC_LOG(LS_INFO) << kName << ": Destroyed";
}

std::error_code VTVideoEncoderCore::Init(const VideoEncoderSetting& setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
  setting_ = setting;
  submittedFrames_ = 0;
  sps_.clear();
  pps_.clear();
  vps_.clear();
  RTC_LOG(LS_INFO) << kName << ": Initializing with " << setting.width << "x" << setting.height
                   << " codec=" << (setting.codec == VideoCodec::kH264 ? "H264" : "HEVC");
  if (!createSessionLocked(setting.width, setting.height, setting.codec)) {
    RTC_LOG(LS_ERROR) << kName << ": Failed to create compression session";
    return MakeEncoderError(EncoderError::kHardwareError);
  }
  configureSessionLocked();
  const int prepared = session_->prepareToEncodeFrames();
  if (prepared != kSessionSuccess) {
    LogOSStatus("VTCompressionSessionPrepareToEncodeFrames", prepared);
    releaseLocked();
    return MakeEncoderError(EncoderError::kHardwareError);
  }
  state_ = 1;
  RTC_LOG(LS_INFO) << kName << ": Initialization complete";
  return {};
}

bool VTVideoEncoderCore::createSessionLocked(int32_t width, int32_t height, VideoCodec codec) {
  uint32_t codecType;
  if (codec == VideoCodec::kH264) {
    codecType = kCodecTypeH264;
  } else if (codec == VideoCodec::kH265) {
    codecType = kCodecTypeHEVC;
  } else {
    RTC_LOG(LS_ERROR) << kName << ": Unsupported codec type";
    return false;
  }
  const SourceImageAttributes attributes{sourcePixelFormat_, width, height};
  const int status = CreateCompressionSession(
      width, height, codecType, attributes,
      [this](int result, uint32_t flags, const EncodedSample* sample) { onOutput(result, flags, sample); }, session_);
  if (status != kSessionSuccess || !session_) {
    LogOSStatus("VTCompressionSessionCreate", status);
    session_.reset();
    return false;
  }
  bool hardware = false;
  if (session_->copyUsingHardwareAcceleratedEncoder(hardware) == kSessionSuccess) {
    RTC_LOG(LS_INFO) << kName << ": Using " << (hardware ? "hardware" : "software") << " encoder";
  }
  RTC_LOG(LS_INFO) << kName << ": Compression session created successfully";
  return true;
}

void VTVideoEncoderCore::configureSessionLocked() {
  auto set = [this](CompressionProperty property, const PropertyValue& value, const char* name) {
    const int status = session_->setProperty(property, value);
    LogOSStatus(name, status);
    return status == kSessionSuccess;
  };
  set(CompressionProperty::kRealTime, true, "Setting RealTime");
  set(CompressionProperty::kMaximizePowerEfficiency, false, "Setting MaximizePowerEfficiency=false");
  set(CompressionProperty::kPrioritizeEncodingSpeedOverQuality, true, "Setting PrioritizeEncodingSpeedOverQuality");
  set(CompressionProperty::kProfileLevel,
      setting_.codec == VideoCodec::kH264 ? ProfileLevel::kH264MainAutoLevel : ProfileLevel::kHEVCMainAutoLevel,
      "Setting ProfileLevel");
  const uint32_t frameRate = setting_.frameRate.value_or(kDefaultFrameRate);
  set(CompressionProperty::kExpectedFrameRate, static_cast<double>(static_cast<float>(frameRate)),
      "Setting ExpectedFrameRate");
  currentFrameRate_ = frameRate;
  set(CompressionProperty::kAllowFrameReordering, false, "Setting AllowFrameReordering");

  const int32_t interval = setting_.keyFrameInterval;
  if (interval >= 1 && interval <= kMaxFixedGop) {
    set(CompressionProperty::kMaxKeyFrameInterval, interval, "Setting MaxKeyFrameInterval");
    if (frameRate != 0) {
      set(CompressionProperty::kMaxKeyFrameIntervalDuration, static_cast<double>(interval) / frameRate,
          "Setting MaxKeyFrameIntervalDuration");
    }
    RTC_LOG(LS_INFO) << kName << ": fixed GOP " << interval << " frames";
  } else {
    set(CompressionProperty::kMaxKeyFrameInterval, kOnDemandKeyFrameInterval,
        "Setting MaxKeyFrameInterval (on-demand)");
    RTC_LOG(LS_INFO) << kName << ": key frames on demand only (no periodic GOP)";
  }

  const uint32_t target = setting_.targetBitrate.value_or(kDefaultBitrate);
  const uint64_t maximum = setting_.maxBitrate ? *setting_.maxBitrate : 2 * static_cast<uint64_t>(target);
  if (!setBitrateLocked(target, static_cast<uint32_t>(std::min<uint64_t>(maximum, UINT32_MAX)))) {
    RTC_LOG(LS_WARNING) << kName << ": Failed to set initial bitrate";
  }
  set(CompressionProperty::kYCbCrMatrix, YCbCrMatrix::kITU_R_709_2, "Setting YCbCrMatrix");
  set(CompressionProperty::kColorPrimaries, ColorPrimaries::kITU_R_709_2, "Setting ColorPrimaries");
  set(CompressionProperty::kTransferFunction, TransferFunction::kITU_R_709_2, "Setting TransferFunction");
  RTC_LOG(LS_INFO) << kName << ": Session properties configured - fps=" << currentFrameRate_ << " bitrate=" << target
                   << "bps";
}

bool VTVideoEncoderCore::setBitrateLocked(uint32_t target, uint32_t maximum) {
  if (!session_) return false;
  const auto bps = static_cast<int32_t>(std::min<uint32_t>(target, std::numeric_limits<int32_t>::max()));
  const int status = session_->setProperty(CompressionProperty::kAverageBitRate, bps);
  if (status != kSessionSuccess) {
    LogOSStatus("Setting AverageBitRate", status);
    return false;
  }
  currentBitrate_ = target;
  RTC_LOG(LS_INFO) << kName << ": Bitrate set to " << target << " bps (max: " << maximum << ")";
  return true;
}

std::error_code VTVideoEncoderCore::SubmitFrame(VideoEncodeFrameInfo& info) {
  VideoEncoderSetting resized;
  bool sizeChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.width >= 1 && info.height >= 1 && (info.width != setting_.width || info.height != setting_.height)) {
      RTC_LOG(LS_WARNING) << kName << ": Frame size changed from " << setting_.width << "x" << setting_.height
                          << " to " << info.width << "x" << info.height << ", recreating encoder session";
      resized = setting_;
      resized.width = info.width;
      resized.height = info.height;
      sizeChanged = true;
    }
  }
  if (sizeChanged) {
    const std::error_code error = Init(resized);
    if (error) {
      RTC_LOG(LS_ERROR) << kName << ": Failed to recreate session after resolution change";
      return error;
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != 1 && state_ != 2) return MakeEncoderError(EncoderError::kNotInitialized);
  PixelBufferRef image = makeInputPixelBufferLocked(info);
  if (!image) {
    RTC_LOG(LS_ERROR) << kName << ": Failed to create pixel buffer";
    return MakeEncoderError(EncoderError::kInvalidParameter);
  }
  const MediaTime presentation{static_cast<int64_t>(static_cast<uint32_t>(info.rtpTimestamp)), kRtpClockRate};
  const MediaTime duration{1, static_cast<int32_t>(currentFrameRate_)};
  const bool forceKeyFrame = keyFrameRequested_.exchange(false, std::memory_order_acq_rel) ||
                             info.frameType == kFrameTypeKey;
  const int status = session_->encodeFrame(image.get(), presentation, duration, forceKeyFrame);
  image.reset();
  if (status != kSessionSuccess) {
    LogOSStatus("VTCompressionSessionEncodeFrame", status);
    return MakeEncoderError(EncoderError::kHardwareError);
  }
  state_ = 2;
  ++submittedFrames_;
  return {};
}

PixelBufferRef VTVideoEncoderCore::makeInputPixelBufferLocked(const VideoEncodeFrameInfo& info) {
  if (!session_) return {};
  PixelBuffer* native = orvan::ExtractCVPixelBufferFromWebRTC(info.inputBuffer);
  if (native != nullptr && native->width() == setting_.width && native->height() == setting_.height) {
    if (!loggedZeroCopy.exchange(true)) {
      RTC_LOG(LS_INFO) << kName << ": zero-copy encode (native CVPixelBuffer, exact size → VT, no copy)";
    }
    return PixelBufferRef(native);
  }
  std::shared_ptr<PixelBufferPool> pool = session_->pixelBufferPool();
  if (!pool) {
    RTC_LOG(LS_WARNING) << kName << ": Pixel buffer pool is null, flushing session and retrying";
    session_->completeFrames();
    pool = session_->pixelBufferPool();
    if (!pool) {
      RTC_LOG(LS_ERROR) << kName << ": No pixel buffer pool after flush";
      return {};
    }
  }
  PixelBufferRef buffer;
  const int created = pool->createPixelBuffer(buffer);
  if (created != kPixelBufferSuccess) {
    LogOSStatus("CVPixelBufferPoolCreatePixelBuffer", created);
    return {};
  }
  if (native != nullptr) {
    if (!transferSession_) transferSession_ = PixelTransferSession::Create();
    if (transferSession_ && transferSession_->transferImage(*native, *buffer) == kPixelBufferSuccess) {
      if (!loggedScaledZeroCopy.exchange(true)) {
        RTC_LOG(LS_INFO) << kName << ": zero-copy encode (native CVPixelBuffer, GPU-scaled to " << setting_.width
                         << "x" << setting_.height << " via VTPixelTransfer)";
      }
      return buffer;
    }
    RTC_LOG(LS_WARNING) << kName << ": VTPixelTransfer unavailable/failed; falling back to CPU path";
  }
  const int locked = buffer->LockBaseAddress(0);
  if (locked != kPixelBufferSuccess) {
    LogOSStatus("CVPixelBufferLockBaseAddress", locked);
    return {};
  }
  const bool copied = info.inputBuffer && copyIntoLocked(info, *buffer);
  buffer->UnlockBaseAddress(0);
  if (!copied) return {};
  buffer->setColorAttachments(kBt709);
  return buffer;
}

bool VTVideoEncoderCore::copyIntoLocked(const VideoEncodeFrameInfo& info, PixelBuffer& destination) {
  webrtc::VideoFrameBuffer& source = *info.inputBuffer;
  if (source.type() == webrtc::VideoFrameBuffer::Type::kNV12) {
    const webrtc::NV12BufferInterface* nv12 = source.GetNV12();
    return libyuv::NV12Scale(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), nv12->width(),
                             nv12->height(), destination.baseAddressOfPlane(0),
                             static_cast<int>(destination.bytesPerRowOfPlane(0)), destination.baseAddressOfPlane(1),
                             static_cast<int>(destination.bytesPerRowOfPlane(1)), destination.width(),
                             destination.height(), libyuv::kFilterBox) == 0;
  }
  if (source.type() == webrtc::VideoFrameBuffer::Type::kI420) return CopyI420ToNV12(*source.GetI420(), destination);
  // Any other layout goes through its own I420 conversion; a buffer that has
  // none is refused rather than encoding whatever the pool buffer held.
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = source.ToI420();
  return i420 && CopyI420ToNV12(*i420, destination);
}

void VTVideoEncoderCore::onOutput(int status, uint32_t infoFlags, const EncodedSample* sample) {
  if (status != kSessionSuccess) {
    LogOSStatus("Compression output callback", status);
    return;
  }
  if ((infoFlags & kEncodeInfoFrameDropped) != 0) {
    // Below the rate its coarsest frames need, the session drops most
    // frames: one line for the first and then one per kDropLogInterval.
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (droppedFrames_++ % kDropLogInterval == 0) {
      RTC_LOG(LS_WARNING) << kName << ": Frame dropped by encoder (" << droppedFrames_ << " so far)";
    }
    return;
  }
  if (sample == nullptr) return;
  std::lock_guard<std::mutex> lock(outputMutex_);
  EncodedFrame frame;
  if (!convertToAnnexB(*sample, frame.data, frame.keyFrame)) {
    RTC_LOG(LS_ERROR) << kName << ": Failed to convert sample to Annex-B";
    return;
  }
  const MediaTime pts = sample->presentationTime;
  const MediaTime dts = sample->decodeTime.valid() ? sample->decodeTime : pts;
  frame.ptsMs = pts.valid() ? ToMilliseconds(pts) : 0;
  frame.dtsMs = dts.valid() ? ToMilliseconds(dts) : 0;
  outputQueue_.push_back(std::move(frame));
}

bool VTVideoEncoderCore::convertToAnnexB(const EncodedSample& sample, std::vector<uint8_t>& out, bool& keyFrame) {
  out.clear();
  keyFrame = sample.hasAttachments && !sample.dependsOnOthers;
  if (!sample.format) {
    RTC_LOG(LS_ERROR) << kName << ": No format description";
    return false;
  }
  const FormatDescription& format = *sample.format;
  if (keyFrame) {
    if (!extractParameterSets(format)) RTC_LOG(LS_WARNING) << kName << ": Failed to extract parameter sets";
    const bool hevc = setting_.codec != VideoCodec::kH264;
    for (const std::vector<uint8_t>* set : {hevc ? &vps_ : nullptr, &sps_, &pps_}) {
      if (set == nullptr || set->empty()) continue;
      out.insert(out.end(), kAnnexBStartCode4, kAnnexBStartCode4 + 4);
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  const int lengthSize = format.nalUnitHeaderLength;
  if (sample.data.empty()) {
    RTC_LOG(LS_ERROR) << kName << ": No block buffer";
    return false;
  }
  const uint8_t* data = sample.data.data();
  const size_t total = sample.data.size();
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) {
    // A length field that reads nothing would never advance through the data.
    RTC_LOG(LS_ERROR) << kName << ": Invalid NAL length";
    return false;
  }
  size_t offset = 0;
  while (offset < total) {
    if (total - offset < static_cast<size_t>(lengthSize)) {
      RTC_LOG(LS_ERROR) << kName << ": Invalid NAL length";
      return false;
    }
    const size_t length = ReadLength(data + offset, lengthSize);
    offset += static_cast<size_t>(lengthSize);
    if (length > total - offset) {
      RTC_LOG(LS_ERROR) << kName << ": Invalid NAL length";
      return false;
    }
    out.insert(out.end(), kAnnexBStartCode3, kAnnexBStartCode3 + 3);
    out.insert(out.end(), data + offset, data + offset + length);
    offset += length;
  }
  return true;
}

bool VTVideoEncoderCore::extractParameterSets(const FormatDescription& format) {
  const bool hevc = format.codecType == kCodecTypeHEVC;
  if (format.codecType != kCodecTypeH264 && !hevc) return false;
  sps_.clear();
  pps_.clear();
  vps_.clear();
  for (const std::vector<uint8_t>& set : format.parameterSets) {
    if (set.empty()) continue;
    if (hevc) {
      const int type = (set[0] >> 1) & 0x3F;
      if (type == 32) vps_ = set;
      if (type == 33) sps_ = set;
      if (type == 34) pps_ = set;
    } else {
      const int type = set[0] & 0x1F;
      if (type == 7) sps_ = set;
      if (type == 8) pps_ = set;
    }
  }
  RTC_LOG(LS_VERBOSE) << kName << ": Extracted parameter sets - SPS=" << sps_.size() << " PPS=" << pps_.size()
                      << " VPS=" << vps_.size();
  return !sps_.empty() && !pps_.empty();
}

std::error_code VTVideoEncoderCore::Encode(VideoEncodeFrameInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_) LogOSStatus("VTCompressionSessionCompleteFrames", session_->completeFrames());
  }
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (!outputQueue_.empty()) {
    EncodedFrame& frame = outputQueue_.front();
    if (info.outputBuffer) {
      info.outputBuffer->SetSize(0);
      info.outputBuffer->Append(frame.data.data(), frame.data.size());
    }
    info.frameType = frame.keyFrame ? kFrameTypeKey : kFrameTypeDelta;
    outputQueue_.pop_front();
  }
  return {};
}

void VTVideoEncoderCore::SetRate(const RateControl& rateControl) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  if (currentBitrate_ == 0) {
    setBitrateLocked(rateControl.targetBitrate, rateControl.maxBitrate);
  } else {
    // 64-bit: the percentage products overflow 32 bits above ~43 Mbps.
    const uint64_t current = currentBitrate_;
    const uint64_t target = rateControl.targetBitrate;
    const uint64_t change = current > target ? current - target : target - current;
    if (change * 100 >= current * kBitrateChangePercent) setBitrateLocked(rateControl.targetBitrate, rateControl.maxBitrate);
  }
  if (rateControl.frameRate != currentFrameRate_) {
    const int status = session_->setProperty(CompressionProperty::kExpectedFrameRate,
                                             static_cast<double>(static_cast<float>(rateControl.frameRate)));
    if (status == kSessionSuccess) {
      currentFrameRate_ = rateControl.frameRate;
      RTC_LOG(LS_INFO) << kName << ": Frame rate updated to " << currentFrameRate_;
    }
  }
}

void VTVideoEncoderCore::RequestKeyFrame() { keyFrameRequested_.store(true, std::memory_order_release); }

void VTVideoEncoderCore::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

void VTVideoEncoderCore::releaseLocked() {
  if (session_) {
    session_->completeFrames();
    session_->invalidate();
    session_.reset();
  }
  transferSession_.reset();
  {
    std::lock_guard<std::mutex> lock(outputMutex_);
    outputQueue_.clear();
  }
  state_ = 0;
  submittedFrames_ = 0;
  sps_.clear();
  pps_.clear();
  vps_.clear();
  RTC_LOG(LS_INFO) << kName << ": Released";
}

uint32_t VTVideoEncoderCore::currentBitrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentBitrate_;
}

uint32_t VTVideoEncoderCore::currentFrameRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentFrameRate_;
}

int VTVideoEncoderCore::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::unique_ptr<IVideoEncoderCore> CreateVTVideoEncoderCore() { return std::make_unique<VTVideoEncoderCore>(); }

}  // namespace orvan::internal
