#include "streaming/live_push/ffmpeg_rtmp_client.h"

#include <algorithm>
#include <chrono>

extern "C" {
#include <libavutil/time.h>
}

#include "rtc_base/logging.h"
#include "streaming/live_push/codec_records.h"
#include "streaming/live_push/payload_scrambler.h"
#include "streaming/live_push/rtmp_url.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "FFmpegRtmpClient";
constexpr int64_t kSenderWaitMs = 50;
constexpr int64_t kSlowWriteUs = 51000;
constexpr int64_t kWriteLatencySpacingMs = 1000;

int64_t NowMs() { return av_gettime_relative() / 1000; }

const char* VideoCodecName(RtmpVideoCodec codec) { return codec == RtmpVideoCodec::HEVC ? "HEVC" : "H264"; }
FlvVideoCodec ToFlv(RtmpVideoCodec codec) {
  return codec == RtmpVideoCodec::HEVC ? FlvVideoCodec::kHevc : FlvVideoCodec::kH264;
}
FlvAudioCodec ToFlv(RtmpAudioCodec codec) {
  return codec == RtmpAudioCodec::OPUS ? FlvAudioCodec::kOpus : FlvAudioCodec::kAac;
}

}  // namespace

FFmpegRtmpClient::FFmpegRtmpClient() = default;

FFmpegRtmpClient::~FFmpegRtmpClient() { disconnect(); }

void FFmpegRtmpClient::setState(RtmpConnectionState state, const std::string& message) {
  state_.store(state);
  if (stateCallback_) stateCallback_(state, message);
}

bool FFmpegRtmpClient::connect(const std::string& url, const std::string& tcUrl, int timeoutMs) {
  std::unique_lock<std::recursive_mutex> lock(clientLock_);
  redactedUrl_ = RedactStreamUrl(url);
  RTC_LOG(LS_INFO) << kTag << ": connect() - start, url=" << redactedUrl_
                   << " tcUrl=" << (tcUrl.empty() ? "(default)" : RedactStreamUrl(tcUrl));
  if (state_.load() != RtmpConnectionState::DISCONNECTED) {
    RTC_LOG(LS_WARNING) << kTag << ": Already connected or connecting";
    return false;
  }
  writeErrorReported_.store(false);
  setState(RtmpConnectionState::CONNECTING, "Connecting to " + redactedUrl_);
  headerWritten_.store(false);
  headerAttempted_.store(false);
  auto connection = std::make_unique<RtmpConnection>();
  if (aborted_.load()) connection->abort();
  RtmpConnection* raw = connection.get();
  connection_ = std::move(connection);
  // The open blocks for seconds: abort() must reach it without this lock.
  lock.unlock();
  RtmpConnection::Result result = raw->open(url, tcUrl, timeoutMs);
  lock.lock();
  if (aborted_.load() && result.ok()) result = {-1, "aborted"};
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open RTMP connection: " << result.reason;
    connection_.reset();
    setState(RtmpConnectionState::FAILED, result.reason);
    return false;
  }
  headerDeadlineMs_ = NowMs() + kRtmpHeaderWaitMs;
  hasVideoStream_ = videoParamsSet_;
  hasAudioStream_ = audioParamsSet_;
  if (hasVideoStream_) {
    headerWidth_ = width_;
    headerHeight_ = height_;
  }
  setState(RtmpConnectionState::CONNECTED, "Connected");
  startSenderThread();
  if (!tryWriteHeaderLocked(false)) RTC_LOG(LS_INFO) << kTag << ": Header not written yet (waiting for video or timeout)";
  RTC_LOG(LS_INFO) << kTag << ": connect() - completed successfully";
  return true;
}

void FFmpegRtmpClient::abort() {
  aborted_.store(true);
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (connection_) connection_->abort();
}

void FFmpegRtmpClient::disconnect() {
  stopSenderThread();
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  hasVideoStream_ = false;
  hasAudioStream_ = false;
  headerWritten_.store(false);
  headerAttempted_.store(false);
  headerDeadlineMs_ = 0;
  firstKeyFrameSeen_ = false;
  startDtsSet_.store(false);
  startDtsOffset_.store(0);
  lastVideoDts_ = -1;
  lastAudioDts_ = -1;
  dtsAdjustCount_ = 0;
  headerWidth_ = 0;
  headerHeight_ = 0;
  setState(RtmpConnectionState::DISCONNECTED, "Disconnected");
  RTC_LOG(LS_INFO) << kTag << ": Disconnected";
}

double FFmpegRtmpClient::getUplinkRttMs() const {
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  return connection_ ? connection_->roundTripMs() : -1;
}

int64_t FFmpegRtmpClient::congestionDrops() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queue_.congestionDrops();
}

void FFmpegRtmpClient::setVideoFps(int fps) {
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (fps < 1 || fps > 120) return;
  videoFps_ = fps;
  RTC_LOG(LS_INFO) << kTag << ": Video FPS set to " << fps;
}

bool FFmpegRtmpClient::setXorKey(const std::string& hexKey) {
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (hexKey.empty()) {
    xorKeyLength_ = 0;
    return true;
  }
  uint8_t key[kXorKeyCapacity];
  const size_t length = ParseXorKeyHex(hexKey, key, sizeof key);
  if (length == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": setXorKey rejected (must be even-length hex, <= 32 bytes)";
    return false;
  }
  std::copy(key, key + length, xorKey_);
  xorKeyLength_ = length;
  RTC_LOG(LS_WARNING) << kTag << ": RTMP XOR scrambling enabled, key_len=" << length;
  return true;
}

void FFmpegRtmpClient::setExpectVideo(bool expect) {
  expectVideo_.store(expect);
  RTC_LOG(LS_INFO) << kTag << ": expectVideo set to " << expect;
}

void FFmpegRtmpClient::setVideoCodecParams(RtmpVideoCodec codec, const std::vector<uint8_t>& vps,
                                           const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                                           int width, int height) {
  std::string resolutionChange;
  {
    std::lock_guard<std::recursive_mutex> lock(clientLock_);
    if (headerWritten_.load() && hasVideoStream_ && codec != videoCodec_) {
      RTC_LOG(LS_ERROR) << kTag << ": Video codec changed after FLV header (" << VideoCodecName(videoCodec_)
                        << " -> " << VideoCodecName(codec) << "); RTMP stream needs reconnect";
      return;
    }
    if (headerWritten_.load() && headerWidth_ >= 1 && headerHeight_ >= 1 &&
        (width != headerWidth_ || height != headerHeight_)) {
      RTC_LOG(LS_ERROR) << kTag << ": *** RESOLUTION CHANGE DETECTED *** Stream was initialized with "
                        << headerWidth_ << "x" << headerHeight_ << " but new video is " << width << "x" << height
                        << ". FLV/RTMP does NOT support mid-stream resolution changes!";
      resolutionChange = "Resolution changed from " + std::to_string(headerWidth_) + "x" +
                         std::to_string(headerHeight_) + " to " + std::to_string(width) + "x" +
                         std::to_string(height) + ". RTMP stream needs reconnect.";
    }
    videoCodec_ = codec;
    vps_ = vps;
    sps_ = sps;
    pps_ = pps;
    width_ = width;
    height_ = height;
    videoParamsSet_ = true;
    if (connection_ && !hasVideoStream_) {
      if (!headerWritten_.load()) {
        hasVideoStream_ = true;
        headerWidth_ = width;
        headerHeight_ = height;
        tryWriteHeaderLocked(true);
      } else {
        RTC_LOG(LS_ERROR) << kTag << ": Cannot add video stream - header already written!";
      }
    }
  }
  if (!resolutionChange.empty() && errorCallback_) errorCallback_(kRtmpErrorResolutionChanged, resolutionChange);
}

void FFmpegRtmpClient::setAudioCodecParams(RtmpAudioCodec codec, const std::vector<uint8_t>& config,
                                           int sampleRate, int channels) {
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (headerWritten_.load() && hasAudioStream_ && codec != audioCodec_) {
    RTC_LOG(LS_ERROR) << kTag << ": Audio codec changed after FLV header; ignored";
    return;
  }
  audioCodec_ = codec;
  audioConfig_ = config;
  sampleRate_ = sampleRate;
  channels_ = channels;
  audioParamsSet_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Audio params set: " << (codec == RtmpAudioCodec::OPUS ? "Opus " : "AAC ")
                   << sampleRate << "Hz, " << channels << " channels, config=" << config.size() << " bytes";
  if (connection_ && !hasAudioStream_) {
    if (!headerWritten_.load()) {
      if (codec == RtmpAudioCodec::OPUS && config.empty()) {
        RTC_LOG(LS_ERROR) << kTag << ": Opus stream without OpusHead";
      }
      hasAudioStream_ = true;
      tryWriteHeaderLocked(true);
    } else {
      RTC_LOG(LS_ERROR) << kTag << ": Cannot add audio stream - header already written! "
                        << "Audio must be configured before streaming starts.";
    }
  }
}

bool FFmpegRtmpClient::tryWriteHeaderLocked(bool allowAudioOnly) {
  if (headerWritten_.load()) return true;
  if (!connection_) return false;
  if (hasVideoStream_) {
    if (headerAttempted_.exchange(true)) return headerWritten_.load();
    return writeHeaderLocked();
  }
  const int64_t now = NowMs();
  if (headerDeadlineMs_ == 0 || now < headerDeadlineMs_) return false;
  const int64_t elapsed = now - headerDeadlineMs_ + kRtmpHeaderWaitMs;
  if (expectVideo_.load() && elapsed < kRtmpHeaderWaitForVideoMs) {
    if (now - lastHeaderWaitLogMs_ > 2000) {
      lastHeaderWaitLogMs_ = now;
      RTC_LOG(LS_WARNING) << kTag << ": Waiting for first video frame (" << elapsed
                          << "ms) — FLV header deferred (expectVideo)";
    }
    return false;
  }
  if (allowAudioOnly && hasAudioStream_ && !videoParamsSet_) {
    RTC_LOG(LS_WARNING) << kTag << ": Writing audio-only header after " << elapsed << "ms"
                        << (expectVideo_.load() ? " (video never arrived — audio-only fallback)"
                                                : " (no video params were set)");
    if (headerAttempted_.exchange(true)) return headerWritten_.load();
    return writeHeaderLocked();
  }
  RTC_LOG(LS_WARNING) << kTag << ": Timeout waiting for video stream after " << elapsed
                      << "ms, videoParamsSet=" << videoParamsSet_;
  return false;
}

bool FFmpegRtmpClient::writeHeaderLocked() {
  RTC_LOG(LS_INFO) << kTag << ": Writing FLV header with " << (hasVideoStream_ ? "video" : "no video") << " + "
                   << (hasAudioStream_ ? "audio" : "no audio");
  FlvStreamInfo info;
  info.hasVideo = hasVideoStream_;
  info.videoCodec = ToFlv(videoCodec_);
  info.width = width_;
  info.height = height_;
  info.fps = videoFps_;
  info.hasAudio = hasAudioStream_;
  info.audioCodec = ToFlv(audioCodec_);
  info.sampleRate = audioCodec_ == RtmpAudioCodec::OPUS ? 48000 : sampleRate_;
  info.channels = channels_;
  std::vector<uint8_t> bytes = FlvTagWriter::FileHeader(info.hasVideo, info.hasAudio);
  auto append = [&bytes](const std::vector<uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); };
  append(FlvTagWriter::MetadataTag(info));
  if (hasVideoStream_) {
    std::vector<uint8_t> record = videoCodec_ == RtmpVideoCodec::HEVC ? BuildHvcc(vps_, sps_, pps_) : BuildAvcc(sps_, pps_);
    if (record.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": Cannot build hvcC (VPS=" << vps_.size() << " SPS=" << sps_.size()
                        << " PPS=" << pps_.size() << ")";
      return false;
    }
    append(FlvTagWriter::VideoSequenceHeader(info.videoCodec, record, 0));
  }
  if (hasAudioStream_ && !audioConfig_.empty()) {
    append(FlvTagWriter::AudioSequenceHeader(info.audioCodec, audioConfig_, channels_, 0));
  }
  if (!writeBytesLocked(bytes)) return false;
  {
    // Both streams reach the queue in DTS order (the pusher stamps each
    // monotonically), so a packet leaves once the other stream has caught up.
    std::lock_guard<std::mutex> queueLock(queueLock_);
    queue_.setOrderedStreams(hasVideoStream_, hasAudioStream_);
  }
  headerWritten_.store(true);
  RTC_LOG(LS_INFO) << kTag << ": FLV header written";
  flushPendingAudioLocked();
  return true;
}

bool FFmpegRtmpClient::writeBytesLocked(const std::vector<uint8_t>& bytes) {
  RtmpConnection::Result result = connection_->write(bytes.data(), bytes.size(), kRtmpWriteTimeoutMs);
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to write header: " << result.reason;
    reportWriteFailure(result, "header");
    return false;
  }
  bytesSent_ += static_cast<int64_t>(bytes.size());
  return true;
}

void FFmpegRtmpClient::flushPendingAudioLocked() {
  std::deque<PendingPacket> pending;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    pending.swap(preHeaderAudio_);
    dropped = preHeaderAudioDropped_;
    preHeaderAudioDropped_ = 0;
  }
  if (pending.empty()) return;
  const size_t count = pending.size();
  if (hasAudioStream_) {
    for (PendingPacket& packet : pending) enqueueAudio(std::move(packet.data), packet.pts);
  }
  RTC_LOG(LS_INFO) << kTag << ": Flushed " << count << " buffered audio frame(s) after header write"
                   << (dropped ? " (dropped " + std::to_string(dropped) + " oldest over cap)" : std::string());
}

int FFmpegRtmpClient::sendVideoPacket(const uint8_t* data, size_t size, int64_t pts, int64_t dts, bool isKeyFrame) {
  if (pts < 0 || dts < 0) return -22;
  if (data == nullptr || size == 0) return -22;
  {
    std::lock_guard<std::recursive_mutex> lock(clientLock_);
    if (!headerWritten_.load()) tryWriteHeaderLocked(true);
    if (!connection_ || !headerWritten_.load() || !hasVideoStream_) return -1;
    if (!firstKeyFrameSeen_) {
      if (!isKeyFrame) return 0;
      firstKeyFrameSeen_ = true;
      RTC_LOG(LS_INFO) << kTag << ": First video keyframe received, pts=" << pts;
    }
  }
  PendingPacket packet;
  packet.data = AvccAccessUnit(data, size);
  packet.pts = pts;
  packet.dts = dts;
  packet.isKeyFrame = isKeyFrame;
  bool expected = false;
  if (startDtsSet_.compare_exchange_strong(expected, true)) startDtsOffset_.store(dts);
  InterleaveQueue::VideoAdmission admission;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    admission = queue_.pushVideo(std::move(packet), NowMs());
  }
  queueSignal_.notify_one();
  if (admission.resumedAtKeyFrame) RTC_LOG(LS_INFO) << kTag << ": Keyframe arrived, resuming video after congestion drop";
  if (admission.congested) {
    RTC_LOG(LS_WARNING) << kTag << ": Send queue congested (>" << kCongestionAgeMs - 1 << "ms buffered), dropped "
                        << admission.removed << " queued video packets"
                        << (admission.requestKeyFrame ? ", requesting keyframe" : "")
                        << " (total drops: " << congestionDrops() << ")";
    if (admission.requestKeyFrame && keyFrameCallback_) keyFrameCallback_();
    if (congestionCallback_) congestionCallback_(static_cast<int>(admission.headAgeMs), false);
  }
  int latency = pendingWriteLatencyMs_.exchange(0);
  if (latency > 0 && congestionCallback_) congestionCallback_(latency, true);
  return 0;
}

int FFmpegRtmpClient::sendAudioPacket(const uint8_t* data, size_t size, int64_t pts) {
  if (data == nullptr || size == 0 || size > kMaxAudioPacketBytes) return -22;
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (!headerWritten_.load()) tryWriteHeaderLocked(true);
  if (!connection_) return -1;
  if (headerWritten_.load() && hasAudioStream_) {
    enqueueAudio(std::vector<uint8_t>(data, data + size), pts);
    return 0;
  }
  std::lock_guard<std::mutex> queueLock(queueLock_);
  if (preHeaderAudio_.size() >= kPreHeaderAudioCap) {
    preHeaderAudio_.pop_front();
    ++preHeaderAudioDropped_;
  }
  PendingPacket packet;
  packet.data.assign(data, data + size);
  packet.pts = pts;
  packet.dts = pts;
  preHeaderAudio_.push_back(std::move(packet));
  return 0;
}

void FFmpegRtmpClient::enqueueAudio(std::vector<uint8_t> data, int64_t pts) {
  bool expected = false;
  if (startDtsSet_.compare_exchange_strong(expected, true)) startDtsOffset_.store(pts);
  PendingPacket packet;
  packet.data = std::move(data);
  packet.pts = pts;
  packet.dts = pts;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.pushAudio(std::move(packet), NowMs());
  }
  queueSignal_.notify_one();
}

void FFmpegRtmpClient::startSenderThread() {
  bool expected = false;
  if (!senderRunning_.compare_exchange_strong(expected, true)) return;
  senderThread_ = std::thread([this] {
    RTC_LOG(LS_INFO) << kTag << ": Sender thread started";
    senderLoop();
    RTC_LOG(LS_INFO) << kTag << ": Sender thread stopped";
  });
}

void FFmpegRtmpClient::stopSenderThread() {
  if (senderRunning_.exchange(false)) {
    queueSignal_.notify_all();
    if (senderThread_.joinable()) senderThread_.join();
  } else if (senderThread_.joinable()) {
    senderThread_.join();
  }
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.clear();
  preHeaderAudio_.clear();
  preHeaderAudioDropped_ = 0;
}

void FFmpegRtmpClient::senderLoop() {
  while (true) {
    std::vector<PendingPacket> batch;
    bool running = senderRunning_.load();
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      // Sleep until a packet arrives or the head becomes due, never spin.
      int64_t wait = queue_.msUntilDue(NowMs());
      if (running && wait != 0) {
        queueSignal_.wait_for(lock, std::chrono::milliseconds(wait < 0 ? kSenderWaitMs : wait));
      }
      running = senderRunning_.load();
      batch = queue_.takeReady(NowMs(), !running);
    }
    writeBatch(batch);
    if (!running) break;
  }
  RTC_LOG(LS_INFO) << kTag << ": Sender loop exited";
}

void FFmpegRtmpClient::writeBatch(std::vector<PendingPacket>& batch) {
  const int64_t offset = startDtsOffset_.load();
  for (PendingPacket& packet : batch) {
    int64_t dts = std::max<int64_t>(packet.dts - offset, 0);
    int64_t& last = packet.isVideo ? lastVideoDts_ : lastAudioDts_;
    if (last >= 0 && dts <= last) {
      ++dtsAdjustCount_;
      if (packet.isVideo && (dtsAdjustCount_ <= 10 || dtsAdjustCount_ % 100 == 0)) {
        RTC_LOG(LS_WARNING) << kTag << ": Adjusted non-monotonic video DTS #" << dtsAdjustCount_ << ": " << dts
                            << " -> " << last + 1;
      }
      dts = last + 1;
    }
    last = dts;
    writeMediaTag(packet, dts);
  }
}

void FFmpegRtmpClient::writeMediaTag(const PendingPacket& packet, int64_t timestampMs) {
  std::lock_guard<std::recursive_mutex> lock(clientLock_);
  if (!connection_ || !headerWritten_.load()) return;
  if (writeErrorReported_.load()) return;  // the connection is gone; the pusher reconnects
  std::vector<uint8_t> tag;
  const auto ts = static_cast<uint32_t>(timestampMs);
  std::vector<uint8_t> payload = packet.data;
  if (packet.isVideo) {
    if (!hasVideoStream_) return;
    if (xorKeyLength_ > 0) XorVideoNaluAware(payload.data(), payload.size(), xorKey_, xorKeyLength_);
    tag = FlvTagWriter::VideoFrame(ToFlv(videoCodec_), payload.data(), payload.size(), packet.isKeyFrame, ts);
  } else {
    if (!hasAudioStream_) return;
    if (xorKeyLength_ > 0) XorAudioFull(payload.data(), payload.size(), xorKey_, xorKeyLength_);
    tag = FlvTagWriter::AudioFrame(ToFlv(audioCodec_), payload.data(), payload.size(), channels_, ts);
  }
  const int64_t t0 = av_gettime_relative();
  RtmpConnection::Result result = connection_->write(tag.data(), tag.size(), kRtmpWriteTimeoutMs);
  const int64_t t1 = av_gettime_relative();
  if (t1 - t0 >= kSlowWriteUs) {
    RTC_LOG(LS_WARNING) << kTag << ": Slow network write: av_write_frame(" << (packet.isVideo ? "video" : "audio")
                        << ") took " << (t1 - t0) / 1000 << "ms (size=" << packet.data.size()
                        << ") — send buffer full / network can't keep up";
  }
  if (packet.isVideo) {
    avgWriteMs_ = 0.85 * avgWriteMs_ + 0.15 * static_cast<double>((t1 - t0) / 1000);
    const int64_t threshold = videoFps_ >= 1 ? 1000 / videoFps_ : 33;
    const int64_t now = t1 / 1000;
    if (avgWriteMs_ > static_cast<double>(threshold) && now - lastWriteLatencySignalMs_ > kWriteLatencySpacingMs) {
      lastWriteLatencySignalMs_ = now;
      pendingWriteLatencyMs_.store(static_cast<int>(avgWriteMs_));
    }
  }
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to write " << (packet.isVideo ? "video" : "audio") << ": " << result.reason;
    reportWriteFailure(result, packet.isVideo ? "video" : "audio");
    return;
  }
  bytesSent_ += static_cast<int64_t>(packet.data.size());
}

void FFmpegRtmpClient::reportWriteFailure(const RtmpConnection::Result& result, const char* what) {
  if (writeErrorReported_.exchange(true)) return;
  // A failed write leaves the RTMP byte stream cut mid-tag: the connection
  // cannot carry more, so it is reported as lost and the pusher reconnects.
  if (errorCallback_) errorCallback_(result.code, std::string("Failed to write ") + what + ": " + result.reason);
  setState(RtmpConnectionState::FAILED, result.reason);
}

}  // namespace orvan::internal
