#include "platform/linux/x264_compression_session.h"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <x264.h>
}

#include "platform/codec_threads.h"
#include "platform/pixel_buffer_transfer.h"

namespace orvan::internal {
namespace {

// The parameter sets' initial QP; every frame sets its own.
constexpr int kInitialQp = 32;
// At a constant QP x264 clamps a frame's own QP between the key-frame QP and
// the B-frame QP it derives from these factors (QP - 6 log2 ip, QP + 6 log2
// pb): wide factors open the range to what the rate controller may choose.
// No B-frames are made and every key frame brings its QP, so they change
// nothing else.
constexpr float kKeyQpFactor = 8.1f;   // 32 - 18.1: below QpRateController::kMinQp
constexpr float kBQpFactor = 9.1f;     // 32 + 19.1: above QpRateController::kMaxQp
// The pictures coded (and dropped) at open: a key frame and a delta frame
// make x264 allocate every picture buffer it keeps (see warmUp).
constexpr int kWarmUpPictures = 2;
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

// Applies "key=value:key=value" settings; false when x264 refuses one.
bool ApplyParams(x264_param_t& param, const std::string& list) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? "1" : item.substr(equals + 1);
    if (!name.empty() && x264_param_parse(&param, name.c_str(), value.c_str()) != 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

X264CompressionSession::X264CompressionSession(int32_t width, int32_t height, const SourceImageAttributes& attributes,
                                               CompressionOutputCallback callback)
    : EncoderSessionBase(width, height, kCodecTypeH264, attributes, std::move(callback)),
      rate_(static_cast<int64_t>(codedWidth_) * codedHeight_) {
  applyTarget();
}

X264CompressionSession::~X264CompressionSession() { invalidate(); }

void X264CompressionSession::applyTarget() {
  // Without a target, a stream a decoder of any size takes in its stride.
  constexpr int32_t kDefaultBitRate = 2000000;
  const int32_t bitRate = settings_.averageBitRate() > 0 ? settings_.averageBitRate() : kDefaultBitRate;
  rate_.setTarget(bitRate, settings_.frameRate());
}

int X264CompressionSession::setProperty(CompressionProperty property, const PropertyValue& value) {
  if (invalid_) return kSessionErrorInvalidSession;
  CompressionSettingChange change;
  const int status = settings_.set(property, value, change);
  if (status == kSessionSuccess && change.rate) applyTarget();
  return status;
}

int X264CompressionSession::openEncoder() {
  x264_param_t param;
  if (x264_param_default_preset(&param, kSoftwareH264Preset, "zerolatency") != 0 ||
      !ApplyParams(param, kSoftwareH264Params)) {
    return kSessionErrorCouldNotFindEncoder;
  }
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = codedWidth_;
  param.i_height = codedHeight_;
  param.i_csp = X264_CSP_NV12;
  // Slice threads hold no frame back (frame threads would delay output by
  // one frame per thread); one slice per thread.
  param.i_threads = SliceEncoderThreadsForPicture(codedWidth_, codedHeight_);
  param.b_sliced_threads = 1;
  param.rc.i_rc_method = X264_RC_CQP;
  param.rc.i_qp_constant = kInitialQp;
  param.rc.f_ip_factor = kKeyQpFactor;
  param.rc.f_pb_factor = kBQpFactor;
  // Key frames come only when this session asks for them.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_keyint_min = 1;
  param.i_bframe = 0;
  // Takes the unchanged-block map (markUnchangedBlocks).
  param.analyse.b_mb_info = 1;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.b_aud = 0;
  param.b_vfr_input = 0;
  const double frameRate = settings_.frameRate();
  param.i_fps_num = static_cast<uint32_t>(std::lround(frameRate * 1000));
  param.i_fps_den = 1000;
  param.vui.b_fullrange = fullRange_ ? 1 : 0;
  param.vui.i_colmatrix = MatrixCodePoint(settings_.matrix());
  param.vui.i_colorprim = PrimariesCodePoint(settings_.primaries());
  param.vui.i_transfer = TransferCodePoint(settings_.transfer());
  if (x264_param_apply_profile(&param, ProfileName(settings_.profileLevel())) != 0) return kSessionErrorParameter;
  encoder_ = x264_encoder_open(&param);
  if (encoder_ == nullptr) return kSessionErrorCouldNotFindEncoder;
  if (!warmUp()) {
    closeEncoder();
    return kSessionErrorCouldNotFindEncoder;
  }
  encoderOpened();
  framesSinceKey_ = 0;
  forgetPrevious();
  return kSessionSuccess;
}

bool X264CompressionSession::warmUp() {
  const int chromaStride = (codedWidth_ + 1) & ~1;
  const size_t lumaSize = static_cast<size_t>(codedWidth_) * codedHeight_;
  std::vector<uint8_t> flat(lumaSize + static_cast<size_t>(chromaStride) * ((codedHeight_ + 1) / 2), kBlackLuma);
  std::fill(flat.begin() + static_cast<std::ptrdiff_t>(lumaSize), flat.end(), kNeutralChroma);
  for (int i = 0; i < kWarmUpPictures; ++i) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = flat.data();
    in.img.plane[1] = flat.data() + lumaSize;
    in.img.i_stride[0] = codedWidth_;
    in.img.i_stride[1] = chromaStride;
    in.i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_P;
    in.i_qpplus1 = QpRateController::kMaxQp + 1;
    in.i_pts = i - kWarmUpPictures;  // before the first real frame's 0
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(encoder_, &nals, &count, &in, &out) < 0) return false;
  }
  return true;
}

void X264CompressionSession::closeEncoder() {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
  encoder_ = nullptr;
  forgetPrevious();
}

double X264CompressionSession::elapsedSeconds(MediaTime presentationTime) {
  const int64_t ticks = RtpTicks(presentationTime);
  double seconds = 0;
  if (lastTicks_ >= 0) {
    const int32_t delta = RtpTicksSince(ticks, lastTicks_);
    seconds = delta > 0 ? static_cast<double>(delta) / kRtpClockRate : 0.0;
  }
  lastTicks_ = ticks;
  return seconds;
}

bool X264CompressionSession::planesOf(PixelBuffer& image, uint8_t* planes[2], int strides[2]) {
  const uint32_t format = image.pixelFormat();
  const bool nv12 = format == kPixelFormat420v || format == kPixelFormat420f;
  if (nv12 && image.width() == width_ && image.height() == height_) {
    // x264 copies the picture into its own frame before encodeFrame returns.
    for (int p = 0; p < 2; ++p) {
      planes[p] = image.baseAddressOfPlane(p);
      strides[p] = static_cast<int>(image.bytesPerRowOfPlane(p));
    }
    return true;
  }
  // Planes of the source size (or the doubled line of a 1-pixel edge).
  const int32_t planeWidth = std::max(width_, codedWidth_);
  const int32_t planeHeight = std::max(height_, codedHeight_);
  const int stride = (planeWidth + 1) & ~1;
  const size_t lumaSize = static_cast<size_t>(stride) * planeHeight;
  scratchInUse_ ^= 1;
  std::vector<uint8_t>& scratch = scratch_[scratchInUse_];
  scratch.resize(lumaSize + static_cast<size_t>(stride) * ((planeHeight + 1) / 2));
  planes[0] = scratch.data();
  planes[1] = scratch.data() + lumaSize;
  strides[0] = strides[1] = stride;
  return ConvertPixelBufferToNV12(image, planes[0], stride, planes[1], stride, planeWidth, planeHeight) ==
         kPixelBufferSuccess;
}

double X264CompressionSession::measureChanges(const PixelBuffer& image, const x264_picture_t& picture, bool key) {
  // A key frame codes every block whatever changed.
  if (key || !havePrevious_ || &image == previous_.get()) {
    changes_.forget();
    return 1.0;
  }
  const ChangedAreaMeter::Planes current{picture.img.plane[0], picture.img.i_stride[0], picture.img.plane[1],
                                         picture.img.i_stride[1]};
  return changes_.compare(current, previousPlanes_, codedWidth_, codedHeight_);
}

void X264CompressionSession::keepAsPrevious(PixelBuffer& image, const x264_picture_t& picture) {
  const bool converted = picture.img.plane[0] == scratch_[scratchInUse_].data();
  previous_ = converted ? PixelBufferRef() : PixelBufferRef(&image);
  previousPlanes_ = {picture.img.plane[0], picture.img.i_stride[0], picture.img.plane[1], picture.img.i_stride[1]};
  havePrevious_ = true;
}

void X264CompressionSession::forgetPrevious() {
  previous_.reset();
  previousPlanes_ = {};
  havePrevious_ = false;
  changes_.forget();
}

void X264CompressionSession::markUnchangedBlocks(x264_picture_t& picture) {
  const std::vector<uint8_t>& blocks = changes_.unchangedBlocks();
  if (blocks.empty()) return;
  // Ours, not handed over with a free function: with slice threads x264
  // frees a map it owns as soon as the last slice is done, while an earlier
  // slice may still be reading it. x264 reads the map only while it codes
  // the picture; the copy of the frame before stays too, should any of its
  // threads still be finishing that frame.
  currentMap_ ^= 1;
  blockMaps_[currentMap_] = blocks;
  picture.prop.mb_info = blockMaps_[currentMap_].data();
  picture.prop.mb_info_free = nullptr;
}

int X264CompressionSession::encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime,
                                        bool forceKeyFrame) {
  const int ready = readyFor(image, presentationTime);
  if (ready != kSessionSuccess) return ready;
  const bool key = forceKeyFrame || framesSinceKey_ == 0 ||
                   framesSinceKey_ >= settings_.keyFrameInterval();
  const double elapsed = elapsedSeconds(presentationTime);
  if (!key && rate_.dropDelta(elapsed)) {
    // Neither converted nor measured: the next frame is compared with the
    // picture x264 holds as its reference.
    output_.dropped();
    return kSessionSuccess;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  if (!planesOf(*image, in.img.plane, in.img.i_stride)) {
    // The next conversion may go into the scratch buffer the previous picture is in.
    forgetPrevious();
    return kSessionErrorAllocationFailed;
  }

  const double changed = measureChanges(*image, in, key);
  const int qp = rate_.nextQp(elapsed, key, changed);
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
  in.i_qpplus1 = qp + 1;
  if (!key) markUnchangedBlocks(in);
  in.i_pts = frameCount_;
  output_.expect(frameCount_, presentationTime);
  ++frameCount_;
  framesSinceKey_ = key ? 1 : framesSinceKey_ + 1;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size < 0) {
    // x264 may not hold this picture as the reference the next compare assumes.
    forgetPrevious();
    output_.forget(in.i_pts);
    rate_.frameEncoded(0);
    return kSessionErrorEncoderMalfunction;
  }
  rate_.frameEncoded(int64_t{size} * 8);
  keepAsPrevious(*image, in);
  deliver(nals, size, out);
  return kSessionSuccess;
}

void X264CompressionSession::deliver(const x264_nal_t* nals, int size, const x264_picture_t& out) {
  // x264 lays one call's NAL units out back to back.
  if (size > 0) output_.deliver(nals[0].p_payload, static_cast<size_t>(size), nullptr, 0, out.i_pts, out.b_keyframe != 0);
}

int X264CompressionSession::completeFrames() {
  if (invalid_) return kSessionErrorInvalidSession;
  while (encoder_ != nullptr && x264_encoder_delayed_frames(encoder_) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
    if (size < 0) return kSessionErrorEncoderMalfunction;
    deliver(nals, size, out);
  }
  return kSessionSuccess;
}

}  // namespace orvan::internal
