#include "platform/hw_video_decoder.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "internal/video_frame.h"
#include "internal/webrtc_compat.h"
#include "platform/decompression_session.h"
#include "platform/decompression_session_nal.h"
#include "platform/pixel_buffer_video_frame.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "VTVideoDecoder";
// Shortest buffer read as a configuration record.
constexpr int kMinRecordSize = 7;
// NAL size prefix of the samples built from an Annex-B stream.
constexpr int kAnnexBNalLengthSize = 4;
// Slack the conversion buffer keeps over the access unit's size.
constexpr size_t kConversionSlack = 64;

const char* CodecName(bool hevc) { return hevc ? "HEVC" : "H264"; }

void AppendLengthPrefixed(NalBytes& out, const uint8_t* nal, size_t size) {
  out.push_back(static_cast<uint8_t>(size >> 24));
  out.push_back(static_cast<uint8_t>(size >> 16));
  out.push_back(static_cast<uint8_t>(size >> 8));
  out.push_back(static_cast<uint8_t>(size));
  out.insert(out.end(), nal, nal + size);
}

}  // namespace

class VTVideoDecoder::Impl {
 public:
  ~Impl() { dropSession(); }

  bool init(int codec, const uint8_t* extradata, int extradataSize);
  bool decode(const uint8_t* data, int size, int64_t ptsNs);
  bool decodeUnit(const uint8_t* data, int size, int64_t ptsNs);
  void drain();
  void dropSession();

  void captureParamSet(const uint8_t* nal, size_t size);
  bool buildFromSaved();
  bool createSession(const std::vector<NalBytes>& sets, int nalLengthSize);
  void decompressionCallback(int status, PixelBufferRef image, int64_t ptsNs);

  std::unique_ptr<DecompressionSession> session;
  std::shared_ptr<const VideoFormatDescription> formatDescription;
  int nalLengthSize = kAnnexBNalLengthSize;
  bool hevc = false;
  bool annexB = false;
  NalBytes vps;
  NalBytes sps;
  NalBytes pps;
  NalBytes conversion;
  bool parametersChanged = false;
  // Read by the output callback without a lock: set before decoding starts.
  VideoFrameCallback frameCallback;
  bool asyncOutput = false;
  // Set by the output callback when a sample failed; reported (and cleared)
  // by the next decode, so that the caller asks for a key frame.
  std::atomic<bool> outputFailed{false};
};

bool VTVideoDecoder::Impl::init(int codec, const uint8_t* extradata, int extradataSize) {
  hevc = codec == kVideoCodecIdHevc;
  if (extradata == nullptr || extradataSize < kMinRecordSize || extradata[0] != 1) {
    annexB = true;
    const bool given = extradata != nullptr && extradataSize >= 1;
    if (given) {
      forEachAnnexBNal(extradata, static_cast<size_t>(extradataSize),
                       [&](const uint8_t* nal, size_t size) { captureParamSet(nal, size); });
      if (buildFromSaved()) return true;
      vps.clear();
      sps.clear();
      pps.clear();
    }
    RTC_LOG(LS_WARNING) << kTag << ": no parameter sets in extradata; will build session from in-band sets (Annex-B, "
                        << CodecName(hevc) << ")";
    return true;
  }

  annexB = false;
  ConfigurationRecord record;
  const size_t size = static_cast<size_t>(extradataSize);
  if (hevc) {
    const RecordParse parsed = ParseHvcC(extradata, size, record);
    if (parsed == RecordParse::kTooShort) {
      RTC_LOG(LS_ERROR) << kTag << ": hvcC too short";
      return false;
    }
    if (parsed != RecordParse::kOk) {
      RTC_LOG(LS_ERROR) << kTag << ": hvcC had no VPS/SPS/PPS";
      return false;
    }
  } else if (ParseAvcC(extradata, size, record) != RecordParse::kOk) {
    RTC_LOG(LS_ERROR) << kTag << ": avcC extradata had no SPS/PPS";
    return false;
  }
  return createSession(record.parameterSets, record.nalLengthSize);
}

void VTVideoDecoder::Impl::captureParamSet(const uint8_t* nal, size_t size) {
  NalBytes* stored = nullptr;
  switch (ClassifyParameterSet(hevc, nal, size)) {
    case ParameterSetKind::kVps: stored = &vps; break;
    case ParameterSetKind::kSps: stored = &sps; break;
    case ParameterSetKind::kPps: stored = &pps; break;
    case ParameterSetKind::kNone: return;
  }
  if (stored->size() == size && std::equal(stored->begin(), stored->end(), nal)) return;
  stored->assign(nal, nal + size);
  parametersChanged = true;
}

bool VTVideoDecoder::Impl::buildFromSaved() {
  if (sps.empty() || pps.empty() || (hevc && vps.empty())) return false;
  std::vector<NalBytes> sets;
  if (hevc) sets.push_back(vps);
  sets.push_back(sps);
  sets.push_back(pps);
  if (!createSession(sets, kAnnexBNalLengthSize)) return false;
  // The session now holds the stored sets.
  parametersChanged = false;
  return true;
}

bool VTVideoDecoder::Impl::createSession(const std::vector<NalBytes>& sets, int lengthSize) {
  if (sets.empty()) return false;
  nalLengthSize = lengthSize;
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> sizes;
  for (const NalBytes& set : sets) {
    pointers.push_back(set.data());
    sizes.push_back(set.size());
  }
  std::shared_ptr<const VideoFormatDescription> format;
  const int described =
      hevc ? CreateVideoFormatDescriptionFromHEVCParameterSets(sets.size(), pointers.data(), sizes.data(),
                                                               nalLengthSize, format)
           : CreateVideoFormatDescriptionFromH264ParameterSets(sets.size(), pointers.data(), sizes.data(),
                                                               nalLengthSize, format);
  if (described != kDecodeStatusOk) {
    RTC_LOG(LS_ERROR) << kTag
                      << (hevc ? ": CMVideoFormatDescriptionCreateFromHEVCParameterSets failed: "
                               : ": CMVideoFormatDescriptionCreateFromH264ParameterSets failed: ")
                      << described;
    return false;
  }
  DecompressionSessionOptions options;
  options.enableHardwareDecoder = true;
  options.realTime = true;
  std::unique_ptr<DecompressionSession> made;
  const int status = DecompressionSession::Create(
      format, options,
      [this](int status, PixelBufferRef image, int64_t ptsNs) {
        decompressionCallback(status, std::move(image), ptsNs);
      },
      made);
  if (status != kDecodeStatusOk || !made) {
    RTC_LOG(LS_ERROR) << kTag << ": VTDecompressionSessionCreate failed: " << status;
    return false;
  }
  session = std::move(made);
  formatDescription = std::move(format);
  RTC_LOG(LS_WARNING) << kTag << ": VTDecompressionSession created (codec=" << CodecName(hevc)
                      << ", nalLengthSize=" << nalLengthSize << ", annexB=" << (annexB ? "YES" : "NO")
                      << ", hardwareDecode=" << (session->usingHardwareDecoder() ? "YES" : "NO")
                      << ", output=IOSurface NV12)";
  return true;
}

bool VTVideoDecoder::Impl::decode(const uint8_t* data, int size, int64_t ptsNs) {
  const bool failedEarlier = outputFailed.exchange(false);
  if (failedEarlier) RTC_LOG(LS_WARNING) << kTag << ": an earlier sample failed to decode";
  const bool accepted = decodeUnit(data, size, ptsNs);
  // A synchronous failure belongs to this unit; an asynchronous one to the next call.
  const bool failedNow = !asyncOutput && outputFailed.exchange(false);
  return accepted && !failedEarlier && !failedNow;
}

bool VTVideoDecoder::Impl::decodeUnit(const uint8_t* data, int size, int64_t ptsNs) {
  if (data == nullptr || size <= 0) return false;
  const uint8_t* sample = data;
  size_t sampleSize = static_cast<size_t>(size);
  if (annexB) {
    conversion.clear();
    conversion.reserve(sampleSize + kConversionSlack);
    forEachAnnexBNal(data, sampleSize, [&](const uint8_t* nal, size_t nalSize) {
      captureParamSet(nal, nalSize);
      if (ClassifyParameterSet(hevc, nal, nalSize) != ParameterSetKind::kNone) return;
      AppendLengthPrefixed(conversion, nal, nalSize);
    });
    if (session && parametersChanged) {
      RTC_LOG(LS_WARNING) << kTag << ": parameter sets changed — rebuilding session";
      dropSession();
      parametersChanged = false;
      if (!buildFromSaved()) return false;
    }
    if (!session) {
      parametersChanged = false;
      if (!buildFromSaved()) return false;
    }
    if (conversion.empty()) return false;
    // The rewritten unit is what gets decoded, at its own length.
    sample = conversion.data();
    sampleSize = conversion.size();
  }
  if (!session || !formatDescription) return false;
  const int status =
      session->decodeFrame(sample, sampleSize, ptsNs, asyncOutput ? kDecodeFlagAsynchronous : 0);
  if (annexB && (status == kVTVideoDecoderMalfunctionErr || status == kVTInvalidSessionErr)) {
    // Rebuilt from the next complete parameter sets in the stream.
    dropSession();
    vps.clear();
    sps.clear();
    pps.clear();
  }
  return status == kDecodeStatusOk;
}

void VTVideoDecoder::Impl::drain() {
  if (!session) return;
  session->finishDelayedFrames();
  session->waitForAsynchronousFrames();
}

void VTVideoDecoder::Impl::dropSession() {
  if (session) {
    session->waitForAsynchronousFrames();
    session->invalidate();
    session.reset();
  }
  formatDescription.reset();
}

void VTVideoDecoder::Impl::decompressionCallback(int status, PixelBufferRef image, int64_t ptsNs) {
  if (status != kDecodeStatusOk) {
    outputFailed = true;
    return;
  }
  if (!image || !frameCallback) return;
  std::shared_ptr<IVideoFrame> frame = CreateCVPixelBufferVideoFrame(image.get(), ptsNs, 0);
  if (!frame) {
    image->LockBaseAddress(kPixelBufferLockReadOnly);
    frame = VideoFrameFactory::createNV12Frame(
        image->width(), image->height(), image->baseAddressOfPlane(0),
        static_cast<int32_t>(image->bytesPerRowOfPlane(0)), image->baseAddressOfPlane(1),
        static_cast<int32_t>(image->bytesPerRowOfPlane(1)), ptsNs, 0);
    image->UnlockBaseAddress(kPixelBufferLockReadOnly);
    if (!frame) return;
  }
  frameCallback(std::move(frame));
}

VTVideoDecoder::VTVideoDecoder() : impl_(std::make_unique<Impl>()) {}

VTVideoDecoder::~VTVideoDecoder() {
  release();
  impl_.reset();
}

bool VTVideoDecoder::init(int codec, int width, int height, const uint8_t* extradata, int extradataSize) {
  impl_->dropSession();
  impl_->outputFailed = false;
  impl_->frameCallback = frameCallback_;
  return impl_->init(codec, extradata, extradataSize);
}

bool VTVideoDecoder::decode(const uint8_t* data, int size, int64_t ptsNs) { return impl_->decode(data, size, ptsNs); }

void VTVideoDecoder::release() { impl_->dropSession(); }

void VTVideoDecoder::drain() { impl_->drain(); }

void VTVideoDecoder::setAsyncOutput(bool enabled) { impl_->asyncOutput = enabled; }

void VTVideoDecoder::setFrameCallback(VideoFrameCallback callback) {
  frameCallback_ = callback;
  impl_->frameCallback = std::move(callback);
}

}  // namespace orvan::internal
