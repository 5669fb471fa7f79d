#include "media_test_peer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/frame_transformer_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/video/i420_buffer.h"
#include "rtc_base/time_utils.h"
#include "rtc/call_codecs.h"
#include "streaming/frame_crypto.h"
#include "api/stats/rtcstats_objects.h"
#include "support/heard_audio.h"
#include "support/loopback_peers.h"
#include "support/time_code.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

constexpr int kWidth = kPatternWidth;
constexpr int kHeight = kPatternHeight;
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
constexpr auto kStepWait = std::chrono::seconds(15);

// The SDP without its UDP candidate lines.
std::string WithoutUdpCandidates(const std::string& sdp) {
  std::string kept;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(start, end - start);
    const bool udpCandidate = line.rfind("a=candidate:", 0) == 0 &&
                              (line.find(" udp ") != std::string::npos || line.find(" UDP ") != std::string::npos);
    if (!udpCandidate) kept += line;
    start = end;
  }
  return kept;
}

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    result.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError) override { result.set_value(nullptr); }
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> result;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
  std::promise<bool> result;
};

class TallySink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit TallySink(FrameTally* tally) : tally_(tally) {}
  void OnFrame(const webrtc::VideoFrame& frame) override { tally_->count(frame); }

 private:
  FrameTally* tally_;
};

struct SinkBinding {
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  std::unique_ptr<TallySink> sink;
};

}  // namespace

class MediaTestPeer::PatternSource : public webrtc::AdaptedVideoTrackSource {
 public:
  PatternSource(PatternColour colour, std::atomic<int>* painted) : colour_(colour), painted_(painted) {
    thread_ = std::thread([this] { run(); });
  }
  ~PatternSource() override { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  void run() {
    int number = 0;
    while (running_) {
      auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
      PaintPattern(*buffer, colour_, ++number);
      OnFrame(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(rtc::TimeMicros())
                  .set_rotation(webrtc::kVideoRotation_0)
                  .build());
      ++*painted_;
      std::this_thread::sleep_for(kFrameInterval);
    }
  }

  PatternColour colour_;
  std::atomic<int>* painted_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Keeps the RTP timestamps and payloads of a receiver's encoded frames and
// passes the frames on. Free-threaded.
class TimestampTap : public webrtc::FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamps_.push_back(frame->GetTimestamp());
    const auto data = frame->GetData();
    payloads_.emplace_back(data.begin(), data.end());
    if (callback_) callback_->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }
  std::vector<uint32_t> timestamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }
  std::vector<std::vector<uint8_t>> payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::vector<uint32_t> timestamps_;
  std::vector<std::vector<uint8_t>> payloads_;
};

struct MediaTestPeer::Sinks {
  std::vector<SinkBinding> bindings;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> heardTrack;
  HeardAudio heard;
  rtc::scoped_refptr<TimestampTap> heardTimestamps;
};

void PaintPattern(webrtc::I420Buffer& buffer, PatternColour colour, int number) {
  for (int y = 0; y < kHeight; ++y) {
    std::memset(buffer.MutableDataY() + y * buffer.StrideY(), colour.y, kWidth);
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    std::memset(buffer.MutableDataU() + y * buffer.StrideU(), colour.u, kWidth / 2);
    std::memset(buffer.MutableDataV() + y * buffer.StrideV(), colour.v, kWidth / 2);
  }
  if (colour.textured) {
    uint32_t state = 2654435761u * static_cast<uint32_t>(number);
    for (int y = 0; y < kHeight / 2; ++y) {
      uint8_t* row = buffer.MutableDataY() + y * buffer.StrideY();
      for (int x = kWidth / 2; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        row[x] = static_cast<uint8_t>(120 + (state >> 24) % 16);
      }
    }
  }
  const int code = number & 0xffff;
  for (int bit = 0; bit < TimeCode::kBits; ++bit) {
    const bool one = (code >> (TimeCode::kBits - 1 - bit)) & 1;
    for (int row = 0; row < 2; ++row) {
      const uint8_t luma = (row == 0) == one ? 235 : 16;
      for (int y = TimeCode::blockY(row); y < TimeCode::blockY(row) + TimeCode::kBlock; ++y) {
        std::memset(buffer.MutableDataY() + y * buffer.StrideY() + TimeCode::blockX(bit), luma, TimeCode::kBlock);
      }
    }
  }
}

internal::RtcStackOptions LoopbackH264StackOptions(const std::string& prefix) {
  internal::RtcStackOptions options;
  options.networkThreadName = prefix + "_net";
  options.workerThreadName = prefix + "_work";
  options.signalingThreadName = prefix + "_sig";
  options.videoEncoders = internal::CreateCallVideoEncoderFactory({"H264"});
  options.videoDecoders = internal::CreateCallVideoDecoderFactory({"H264"});
  options.loopbackNetworkOnly = true;
  return options;
}

RawAnswer HttpCall(int port, const std::string& method, const std::string& target, const std::string& contentType,
                   const std::string& body, const std::string& extraHeaders) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return RawExchange(port, request, "127.0.0.1", std::chrono::seconds(20));
}

void FrameTally::count(const webrtc::VideoFrame& frame) {
  auto i420 = frame.video_frame_buffer()->ToI420();
  width_ = i420->width();
  height_ = i420->height();
  const int code = TimeCode::read([&](int x, int y) {
    if (x >= i420->width() || y >= i420->height()) return 0;
    return static_cast<int>(i420->DataY()[y * i420->StrideY() + x]);
  });
  if (code >= 0) {
    ++coded_;
    lastCode_ = code;
  }
  // The flat part: the lower right quarter.
  long sums[3] = {0, 0, 0};
  int samples = 0;
  for (int y = i420->height() / 2; y < i420->height(); y += 8) {
    for (int x = i420->width() / 2; x < i420->width(); x += 8) {
      sums[0] += i420->DataY()[y * i420->StrideY() + x];
      sums[1] += i420->DataU()[(y / 2) * i420->StrideU() + x / 2];
      sums[2] += i420->DataV()[(y / 2) * i420->StrideV() + x / 2];
      ++samples;
    }
  }
  if (samples > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    colour_ = {static_cast<uint8_t>(sums[0] / samples), static_cast<uint8_t>(sums[1] / samples),
               static_cast<uint8_t>(sums[2] / samples)};
  }
  ++frames_;
}

PatternColour FrameTally::lastColour() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return colour_;
}

bool SameColour(PatternColour a, PatternColour b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

MediaTestPeer::MediaTestPeer(internal::RtcStack& stack) : stack_(stack), sinks_(std::make_unique<Sinks>()) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  auto pc = stack_.factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
  if (pc.ok()) pc_ = pc.MoveValue();
}

MediaTestPeer::~MediaTestPeer() {
  for (auto& source : sources_) source->stop();
  if (pc_) pc_->Close();
  for (auto& binding : sinks_->bindings) binding.track->RemoveSink(binding.sink.get());
  if (sinks_->heardTrack) sinks_->heardTrack->RemoveSink(&sinks_->heard);
  pc_ = nullptr;
}

void MediaTestPeer::addPatternTrack(PatternColour colour) {
  auto source = rtc::make_ref_counted<PatternSource>(colour, &painted_);
  sources_.push_back(source);
  auto track = stack_.factory()->CreateVideoTrack("pattern" + std::to_string(sources_.size()), source.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"pattern"};
  auto transceiver = pc_->AddTransceiver(track, init);
  if (!transceiver.ok()) return;
  auto sender = transceiver.value()->sender();
  auto parameters = sender->GetParameters();
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  sender->SetParameters(parameters);
}

void MediaTestPeer::addAudioTrack() {
  cricket::AudioOptions options;
  auto source = stack_.factory()->CreateAudioSource(options);
  auto track = stack_.factory()->CreateAudioTrack("audio", source.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"pattern"};
  pc_->AddTransceiver(track, init);
}

MediaTestPeer::AudioReceived MediaTestPeer::audioReceived() {
  AudioReceived received;
  const auto report = StatsReport(*pc_);
  if (!report) return received;
  for (const auto* stats : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!stats->kind.is_defined() || *stats->kind != "audio") continue;
    if (stats->packets_received.is_defined()) received.packets += *stats->packets_received;
    if (stats->total_audio_energy.is_defined()) received.energy += *stats->total_audio_energy;
    if (stats->total_samples_duration.is_defined()) received.seconds += *stats->total_samples_duration;
  }
  return received;
}

uint64_t MediaTestPeer::videoBytesReceived() {
  uint64_t bytes = 0;
  const auto report = StatsReport(*pc_);
  if (!report) return bytes;
  for (const auto* stats : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (stats->kind.is_defined() && *stats->kind == "video" && stats->bytes_received.is_defined()) {
      bytes += *stats->bytes_received;
    }
  }
  return bytes;
}

void MediaTestPeer::hearAudio() {
  for (const auto& transceiver : pc_->GetTransceivers()) {
    if (transceiver->media_type() != cricket::MEDIA_TYPE_AUDIO ||
        transceiver->direction() != webrtc::RtpTransceiverDirection::kRecvOnly) {
      continue;
    }
    sinks_->heardTrack = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        static_cast<webrtc::AudioTrackInterface*>(transceiver->receiver()->track().get()));
    sinks_->heardTrack->AddSink(&sinks_->heard);
    // A receiver takes one frame transformer: an unscrambling one goes first.
    if (receiveKey_.empty()) {
      sinks_->heardTimestamps = rtc::make_ref_counted<TimestampTap>();
      transceiver->receiver()->SetDepacketizerToDecoderFrameTransformer(sinks_->heardTimestamps);
    }
    return;
  }
}

std::vector<double> MediaTestPeer::heardAudio(double seconds, int* rate) const { return sinks_->heard.last(seconds, rate); }

std::vector<std::vector<uint8_t>> MediaTestPeer::heardPayloads() const {
  return sinks_->heardTimestamps ? sinks_->heardTimestamps->payloads() : std::vector<std::vector<uint8_t>>();
}

std::vector<uint32_t> MediaTestPeer::heardTimestamps() const {
  return sinks_->heardTimestamps ? sinks_->heardTimestamps->timestamps() : std::vector<uint32_t>();
}

void MediaTestPeer::addReceiveSlots(int count) {
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  for (int i = 0; i < count; ++i) {
    pc_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    pc_->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  }
  attachSinks();
}

void MediaTestPeer::scrambleSending(const std::string& hexKey) {
  for (const auto& sender : pc_->GetSenders()) internal::AttachXorEncryptor(sender, hexKey, "test/video");
}

void MediaTestPeer::attachSinks() {
  auto& sinks = sinks_->bindings;
  size_t video = 0;
  for (const auto& transceiver : pc_->GetTransceivers()) {
    if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO ||
        transceiver->direction() != webrtc::RtpTransceiverDirection::kRecvOnly) {
      continue;
    }
    if (video++ < tallies_.size()) continue;
    tallies_.push_back(std::make_unique<FrameTally>());
    SinkBinding binding;
    binding.track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
        static_cast<webrtc::VideoTrackInterface*>(transceiver->receiver()->track().get()));
    binding.sink = std::make_unique<TallySink>(tallies_.back().get());
    binding.track->AddOrUpdateSink(binding.sink.get(), rtc::VideoSinkWants());
    sinks.push_back(std::move(binding));
  }
}

std::string MediaTestPeer::offer() {
  auto created = rtc::make_ref_counted<CreateObserver>();
  auto description = created->result.get_future();
  pc_->CreateOffer(created.get(), {});
  if (description.wait_for(kStepWait) != std::future_status::ready) return "";
  auto offer = description.get();
  if (!offer) return "";
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  pc_->SetLocalDescription(std::move(offer), set);
  if (done.wait_for(kStepWait) != std::future_status::ready || !done.get()) return "";
  WaitUntil([&] { return gathered_.load(); }, std::chrono::seconds(5));
  std::string sdp;
  stack_.signalingThread()->BlockingCall([&] { pc_->local_description()->ToString(&sdp); });
  return sdp;
}

bool MediaTestPeer::applyAnswer(const std::string& sdp) {
  std::string text = sdp;
  if (!text.empty() && text.front() == '{') {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.contains("sdp")) return false;
    text = json["sdp"].get<std::string>();
  }
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text);
  if (!answer) return false;
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  pc_->SetRemoteDescription(std::move(answer), set);
  if (done.wait_for(kStepWait) != std::future_status::ready || !done.get()) return false;
  if (!receiveKey_.empty()) {
    // After negotiation: libwebrtc keeps a decryptor set earlier only with
    // require_frame_encryption.
    for (const auto& receiver : pc_->GetReceivers()) {
      internal::AttachXorDecryptor(receiver, receiveKey_, "test/media");
    }
  }
  return true;
}

RawAnswer MediaTestPeer::negotiate(int port, const std::string& target) {
  const std::string sdp = offer();
  RawAnswer answer = HttpCall(port, "POST", target, "application/sdp", tcpOnly_ ? WithoutUdpCandidates(sdp) : sdp,
                              bearerToken_.empty() ? "" : "Authorization: Bearer " + bearerToken_ + "\r\n");
  if (answer.status == 201) {
    resource_ = answer.header("Location");
    if (!applyAnswer(tcpOnly_ ? WithoutUdpCandidates(answer.body) : answer.body)) answer.status = -1;
  }
  return answer;
}

RawAnswer MediaTestPeer::renegotiate(int port, const std::function<std::string(const std::string&)>& edit) {
  const std::string sdp = offer();
  RawAnswer answer = HttpCall(port, "PATCH", resource_, "application/sdp", edit ? edit(sdp) : sdp);
  if (answer.status == 200 && !applyAnswer(answer.body)) answer.status = -1;
  if (answer.status != 200) {
    auto set = rtc::make_ref_counted<SetObserver>();
    auto done = set->result.get_future();
    pc_->SetLocalDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kRollback, ""), set);
    done.wait_for(kStepWait);
  }
  attachSinks();
  return answer;
}

RawAnswer MediaTestPeer::slotRequest(int port, const std::string& query) {
  return HttpCall(port, "POST", resource_ + "?" + query, "text/plain; charset=utf-8", "");
}

RawAnswer MediaTestPeer::end(int port) { return HttpCall(port, "DELETE", resource_, "", ""); }

const FrameTally& MediaTestPeer::slot(size_t index) const { return *tallies_.at(index); }
size_t MediaTestPeer::slotCount() const { return tallies_.size(); }

void MediaTestPeer::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
  if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete) gathered_ = true;
}

void MediaTestPeer::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) connected_ = true;
}

}  // namespace orvan::test
