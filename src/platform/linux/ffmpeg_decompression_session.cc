#include "platform/linux/ffmpeg_decompression_session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include "common_video/h264/sps_parser.h"
#include "common_video/h265/h265_sps_parser.h"
#include "internal/webrtc_compat.h"
#include "platform/codec_threads.h"
#include "platform/linux/ffmpeg_decompression_output.h"
#include "platform/linux/ffmpeg_decompression_vaapi.h"
#include "rtc_base/checks.h"

namespace orvan::internal {
namespace {

// Samples queued for the output thread before decodeFrame waits for room.
constexpr size_t kMaxQueuedSamples = 4;
constexpr char kOutputThreadName[] = "orvan.vdec.out";

// The picture size the description's SPS declares, or 0 x 0 when it cannot
// be read. The parsers take the unit after its NAL header.
std::pair<int, int> PictureSizeOf(const VideoFormatDescription& format) {
  const bool hevc = format.codec() == VideoCodecKind::kHevc;
  const size_t headerSize = hevc ? 2 : 1;
  for (const NalBytes& set : format.parameterSets()) {
    if (set.size() <= headerSize || ClassifyParameterSet(hevc, set.data(), set.size()) != ParameterSetKind::kSps) {
      continue;
    }
    if (hevc) {
      if (auto sps = webrtc::H265SpsParser::ParseSps(set.data() + headerSize, set.size() - headerSize)) {
        return {static_cast<int>(sps->width), static_cast<int>(sps->height)};
      }
    } else if (auto sps = webrtc::SpsParser::ParseSps(set.data() + headerSize, set.size() - headerSize)) {
      return {static_cast<int>(sps->width), static_cast<int>(sps->height)};
    }
  }
  return {0, 0};
}

int StatusOf(int averror) {
  if (averror == AVERROR(ENOMEM)) return kVTAllocationFailedErr;
  if (averror == AVERROR_PATCHWELCOME || averror == AVERROR(ENOSYS)) return kVTVideoDecoderUnsupportedDataFormatErr;
  return kVTVideoDecoderBadDataErr;
}

class FfmpegDecompressionSession final : public DecompressionSession {
 public:
  FfmpegDecompressionSession(std::shared_ptr<const VideoFormatDescription> format,
                             DecompressionOutputCallback callback)
      : DecompressionSession(std::move(format)), callback_(std::move(callback)) {}

  // Contract: never destroyed from inside its own output callback on the
  // output thread, which cannot join itself (and still runs in this object);
  // a call there is a caller bug and stops the process with a message.
  ~FfmpegDecompressionSession() override {
    RTC_CHECK(!onOutputThread()) << "FfmpegDecompressionSession destroyed from its own output callback";
    invalidate();
  }

  int open(const DecompressionSessionOptions& options);
  int readParameterSets();

  int decodeFrame(const uint8_t* data, size_t size, int64_t ptsNs, uint32_t flags) override;
  int finishDelayedFrames() override;
  int waitForAsynchronousFrames() override;
  void invalidate() override;
  bool usingHardwareDecoder() const override { return hardware_; }

 private:
  struct Sample {
    std::vector<uint8_t> bytes;
    int64_t ptsNs = 0;
  };

  // Both run under decodeMutex_.
  int decodeNow(const uint8_t* data, size_t size, int64_t ptsNs);
  int deliverFrames();
  void deliver(AVFrame* frame);

  void outputLoop();
  bool onOutputThread() const { return outputThreadId_.load() == std::this_thread::get_id(); }

  const DecompressionOutputCallback callback_;
  bool hardware_ = false;
  std::atomic<bool> invalid_{false};

  std::mutex decodeMutex_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* transferFrame_ = nullptr;
  DecodedPictureConverter converter_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Sample> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread outputThread_;
  std::atomic<std::thread::id> outputThreadId_{};
};

int FfmpegDecompressionSession::open(const DecompressionSessionOptions& options) {
  // Damaged network streams would otherwise fill stderr with FFmpeg's notes.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  const bool hevc = formatDescription().codec() == VideoCodecKind::kHevc;
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec == nullptr) return kVTCouldNotFindVideoDecoderErr;
  context_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  transferFrame_ = av_frame_alloc();
  if (!context_ || !packet_ || !frame_ || !transferFrame_) return kVTAllocationFailedErr;

  const NalBytes& record = formatDescription().configurationRecord();
  context_->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (context_->extradata == nullptr) return kVTAllocationFailedErr;
  std::memcpy(context_->extradata, record.data(), record.size());
  context_->extradata_size = static_cast<int>(record.size());
  // Parameter sets the decoder cannot read fail the session, and damaged
  // samples fail their decode instead of being concealed.
  context_->err_recognition = AV_EF_EXPLODE;
  if (options.realTime) {
    // Slices decode in parallel without the output delay of frame threads
    // (one frame per thread); a stream of one slice per picture simply
    // keeps one thread busy.
    const auto [width, height] = PictureSizeOf(formatDescription());
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = CodecThreadsForPicture(width, height);
  }
  if (options.enableHardwareDecoder) {
    if (AVBufferRef* device = AcquireVaapiDevice()) {
      context_->hw_device_ctx = device;
      context_->get_format = PickVaapiFormat;
      hardware_ = true;
    }
  }
  const int opened = avcodec_open2(context_, codec, nullptr);
  if (opened < 0) return opened == AVERROR(ENOMEM) ? kVTAllocationFailedErr : kVTVideoDecoderUnsupportedDataFormatErr;
  return readParameterSets();
}

int FfmpegDecompressionSession::readParameterSets() {
  // The decoder may defer reading the record; a sample of the sets alone makes
  // it read them now, so that sets it cannot read fail the session.
  const int lengthSize = formatDescription().nalLengthSize();
  std::vector<uint8_t> sample;
  for (const NalBytes& set : formatDescription().parameterSets()) {
    if (lengthSize < 4 && set.size() >= (size_t{1} << (8 * lengthSize))) return kDecodeStatusOk;
    for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8) {
      sample.push_back(static_cast<uint8_t>(set.size() >> shift));
    }
    sample.insert(sample.end(), set.begin(), set.end());
  }
  if (av_new_packet(packet_, static_cast<int>(sample.size())) < 0) return kVTAllocationFailedErr;
  std::memcpy(packet_->data, sample.data(), sample.size());
  // As a chunk, a sample without a picture is not an error by itself.
  const int flags2 = context_->flags2;
  context_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  const int sent = avcodec_send_packet(context_, packet_);
  context_->flags2 = flags2;
  av_packet_unref(packet_);
  if (sent < 0) return kVTVideoDecoderUnsupportedDataFormatErr;
  while (avcodec_receive_frame(context_, frame_) == 0) av_frame_unref(frame_);
  return kDecodeStatusOk;
}

int FfmpegDecompressionSession::decodeFrame(const uint8_t* data, size_t size, int64_t ptsNs, uint32_t flags) {
  if (invalid_) return kVTInvalidSessionErr;
  const int fault = DecompressionFaultStatus(formatDescription());
  if (fault != kDecodeStatusOk) return fault;
  if (data == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return kVTParameterErr;
  }
  if (!(flags & kDecodeFlagAsynchronous)) {
    waitForAsynchronousFrames();
    std::lock_guard<std::mutex> lock(decodeMutex_);
    return decodeNow(data, size, ptsNs);
  }
  Sample sample;
  sample.bytes.assign(data, data + size);
  sample.ptsNs = ptsNs;
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (!onOutputThread()) {
    queueChanged_.wait(lock, [&] { return queue_.size() < kMaxQueuedSamples || stopping_; });
  }
  if (stopping_) return kVTInvalidSessionErr;
  queue_.push_back(std::move(sample));
  if (!outputThread_.joinable()) outputThread_ = std::thread([this] { outputLoop(); });
  queueChanged_.notify_all();
  return kDecodeStatusOk;
}

int FfmpegDecompressionSession::decodeNow(const uint8_t* data, size_t size, int64_t ptsNs) {
  if (context_ == nullptr) return kVTInvalidSessionErr;
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(size)) < 0) return kVTAllocationFailedErr;
  std::memcpy(packet_->data, data, size);
  packet_->pts = ptsNs;  // INT64_MIN is FFmpeg's "no time" too
  packet_->dts = AV_NOPTS_VALUE;
  int sent = avcodec_send_packet(context_, packet_);
  if (sent == AVERROR(EAGAIN)) {
    // Pictures still waiting to be taken out; take them, then the decoder has room.
    deliverFrames();
    sent = avcodec_send_packet(context_, packet_);
  }
  av_packet_unref(packet_);
  if (sent < 0) {
    const int status = StatusOf(sent);
    callback_(status, PixelBufferRef(), ptsNs);
    // A decoder that failed mid-picture may hold a half frame; drop it so the
    // next sample starts clean.
    deliverFrames();
    return status;
  }
  return deliverFrames();
}

int FfmpegDecompressionSession::deliverFrames() {
  for (;;) {
    const int received = avcodec_receive_frame(context_, frame_);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return kDecodeStatusOk;
    if (received < 0) {
      const int status = StatusOf(received);
      callback_(status, PixelBufferRef(), AV_NOPTS_VALUE);
      return status;
    }
    deliver(frame_);
    av_frame_unref(frame_);
  }
}

void FfmpegDecompressionSession::deliver(AVFrame* frame) {
  const int64_t ptsNs = frame->pts;
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
    callback_(kVTVideoDecoderBadDataErr, PixelBufferRef(), ptsNs);
    return;
  }
  const AVFrame* picture = frame;
  if (frame->format == AV_PIX_FMT_VAAPI) {
    av_frame_unref(transferFrame_);
    if (av_hwframe_transfer_data(transferFrame_, frame, 0) < 0) {
      callback_(kVTVideoDecoderMalfunctionErr, PixelBufferRef(), ptsNs);
      return;
    }
    av_frame_copy_props(transferFrame_, frame);
    picture = transferFrame_;
  }
  PixelBufferRef image;
  const int converted = converter_.convert(*picture, image);
  if (converted != kPixelBufferSuccess) {
    RTC_LOG(LS_ERROR) << "FfmpegDecompressionSession: picture conversion failed: " << converted;
    callback_(kVTAllocationFailedErr, PixelBufferRef(), ptsNs);
    return;
  }
  callback_(kDecodeStatusOk, std::move(image), ptsNs);
}

int FfmpegDecompressionSession::finishDelayedFrames() {
  if (invalid_) return kVTInvalidSessionErr;
  waitForAsynchronousFrames();
  std::lock_guard<std::mutex> lock(decodeMutex_);
  if (context_ == nullptr) return kVTInvalidSessionErr;
  avcodec_send_packet(context_, nullptr);
  deliverFrames();
  // Leaves draining mode so that decoding can go on.
  avcodec_flush_buffers(context_);
  return kDecodeStatusOk;
}

int FfmpegDecompressionSession::waitForAsynchronousFrames() {
  if (onOutputThread()) return kDecodeStatusOk;
  std::unique_lock<std::mutex> lock(queueMutex_);
  queueChanged_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
  return kDecodeStatusOk;
}

void FfmpegDecompressionSession::outputLoop() {
  outputThreadId_ = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), kOutputThreadName);
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    Sample sample = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    {
      std::lock_guard<std::mutex> decodeLock(decodeMutex_);
      decodeNow(sample.bytes.data(), sample.bytes.size(), sample.ptsNs);
    }
    lock.lock();
    busy_ = false;
    queueChanged_.notify_all();
  }
}

void FfmpegDecompressionSession::invalidate() {
  if (onOutputThread()) {
    // From inside an output callback: later samples are refused; the thread
    // is joined by whoever destroys the session.
    invalid_ = true;
    return;
  }
  waitForAsynchronousFrames();
  invalid_ = true;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
    queueChanged_.notify_all();
  }
  if (outputThread_.joinable()) outputThread_.join();
  std::lock_guard<std::mutex> lock(decodeMutex_);
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  av_frame_free(&transferFrame_);
}

}  // namespace

int CreateFfmpegDecompressionSession(std::shared_ptr<const VideoFormatDescription> format,
                                     const DecompressionSessionOptions& options, DecompressionOutputCallback callback,
                                     std::unique_ptr<DecompressionSession>& out) {
  auto session = std::make_unique<FfmpegDecompressionSession>(std::move(format), std::move(callback));
  const int status = session->open(options);
  if (status != kDecodeStatusOk) return status;
  out = std::move(session);
  return kDecodeStatusOk;
}

}  // namespace orvan::internal
