#include "c_api/pull_qoe.h"

#include <algorithm>
#include <cctype>

#include "c_api/orvan_token.h"
#include "c_api/streaming_qoe.h"
#include "internal/remote_config.h"
#include "orvan/sdk_version.h"
#include "qoe/qoe_live_session_observer.h"
#include "qoe/qoe_vod_session_observer.h"

namespace orvan::capi {
namespace {

// What a pipeline without telemetry answers.
constexpr int64_t kIntervalWithoutSessionMs = 5000;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

template <typename T>
void SetIfPositive(std::optional<T>& field, T value) {
  if (value > 0) field = value;
}

template <typename Input>
void FillBuffering(const StreamingStats& s, Input& in) {
  if (s.bufferingMsTotal >= 0) in.bufferingMsCumulative = static_cast<double>(s.bufferingMsTotal);
  if (s.bufferingCount >= 0) in.bufferingCountCumulative = s.bufferingCount;
}

// The fields live and on-demand samples share.
template <typename Input>
void FillCommon(const StreamingStats& s, Input& in) {
  SetIfPositive(in.fps, s.fps);
  SetIfPositive(in.width, s.width);
  SetIfPositive(in.height, s.height);
  SetIfPositive(in.videoBitrateKbps, s.videoBitrateKbps);
  SetIfPositive(in.audioBitrateKbps, s.audioBitrateKbps);
  FillBuffering(s, in);
}

bool FillLive(const StreamingStats& s, qoe::QoeLiveBinder::SampleInput& in) {
  // What a push sample holds, and what only a player measures.
  FillLiveQoeSample(s, in);
  FillBuffering(s, in);
  if (s.renderFps >= 0) in.renderFps = s.renderFps;
  if (s.netSpeedKbps >= 0) in.tcpSpeedKbps = s.netSpeedKbps;
  in.decoderFallbackReason = s.decoderFallbackReason;
  in.decodeStrategy = streaming::requestedVideoDecodeStrategy();
  return true;
}

bool FillVod(const StreamingStats& s, qoe::QoeVodBinder::SampleInput& in) {
  FillCommon(s, in);
  return true;
}

bool FillMediaInfo(const StreamingStats& s, qoe::QoeVodBinder::MediaInfo& info) {
  info.videoCodec = s.videoCodec;
  info.audioCodec = s.audioCodec;
  info.decoderName = s.videoDecoder;
  info.decoderFallbackReason = s.decoderFallbackReason;
  info.decodeStrategy = streaming::requestedVideoDecodeStrategy();
  info.width = s.width;
  info.height = s.height;
  info.fps = s.fps;
  return true;
}

}  // namespace

std::string QoeStreamIdFromUrl(const std::string& url) {
  if (url.empty()) return "";
  const size_t q = url.find('?');
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    size_t begin = 0;
    while (begin <= query.size()) {
      const size_t end = std::min(query.find('&', begin), query.size());
      const std::string pair = query.substr(begin, end - begin);
      const size_t eq = pair.find('=');
      if (eq != std::string::npos && eq + 1 < pair.size()) {
        const std::string key = Lower(pair.substr(0, eq));
        if (key == "stream" || key == "streamid") return pair.substr(eq + 1);
      }
      begin = end + 1;
    }
  }
  std::string path = url.substr(0, q);
  path = path.substr(0, path.find('#'));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string::npos) path = path.substr(sep + 1);
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= 1) path.resize(dot);
  return path;
}

std::string VodKindFromUrl(const std::string& url) {
  const std::string lower = Lower(url);
  if (lower.empty() || StartsWith(lower, "http://") || StartsWith(lower, "https://")) return "VOD_HTTP";
  if (StartsWith(lower, "file://")) return "VOD_LOCAL";
  if (StartsWith(lower, "rtmp://") || StartsWith(lower, "rtmps://")) return "VOD";
  if (url.size() >= 2 && url[1] == ':') return "VOD_LOCAL";
  if (url[0] == '/' || url[0] == '\\') return "VOD_LOCAL";
  return "VOD_HTTP";
}

PullQoe::PullQoe(std::function<StreamingStats()> stats) : stats_(std::move(stats)) {}

PullQoe::~PullQoe() { stop(-1, -1); }

std::shared_ptr<qoe::QoeLiveSessionObserver> PullQoe::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

std::shared_ptr<qoe::QoeVodSessionObserver> PullQoe::vod() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vod_;
}

void PullQoe::start(const Source& source) {
  stop(-1, -1);
  const std::string streamId = source.streamName.empty() ? QoeStreamIdFromUrl(source.url) : source.streamName;
  if (source.vod) {
    auto observer = std::make_shared<qoe::QoeVodSessionObserver>(
        getSdkVersion(), [this](qoe::QoeVodBinder::SampleInput& in) { return FillVod(stats_(), in); },
        [this](qoe::QoeVodBinder::MediaInfo& info) { return FillMediaInfo(stats_(), info); });
    observer->onStart(streamId, VodKindFromUrl(source.url));
    std::lock_guard<std::mutex> lock(mutex_);
    vod_ = std::move(observer);
    return;
  }
  auto observer = std::make_shared<qoe::QoeLiveSessionObserver>(
      getSdkVersion(), [this](qoe::QoeLiveBinder::SampleInput& in) { return FillLive(stats_(), in); });
  qoe::QoeLiveBinder::StartInfo info;
  info.push = false;
  info.rtc = source.whep;
  info.streamId = streamId;
  info.businessVhost = source.vhost;
  info.mediaHost = source.url.empty() ? source.vhost : internal::OrvanHostFromUrl(source.url);
  info.networkType = qoe::qoeCurrentNetworkType();
  observer->onStart(info);
  std::lock_guard<std::mutex> lock(mutex_);
  live_ = std::move(observer);
}

void PullQoe::stop(int64_t positionMs, int64_t durationMs) {
  std::shared_ptr<qoe::QoeLiveSessionObserver> live;
  std::shared_ptr<qoe::QoeVodSessionObserver> vod;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live.swap(live_);
    vod.swap(vod_);
  }
  if (live) live->onStopped("USER_STOP");
  if (vod) vod->onStopped("USER_STOP", positionMs, durationMs);
}

void PullQoe::onState(PullStreamingState state) {
  if (auto v = vod()) {
    switch (state) {
      case PullStreamingState::PLAYING: v->binder().onPlaying(); break;
      case PullStreamingState::PAUSED: v->binder().onPaused(); break;
      case PullStreamingState::FAILED: v->binder().fail(); break;
      default: break;  // the end arrives with its position (onPlaybackFinished)
    }
  } else if (auto l = live()) {
    switch (state) {
      case PullStreamingState::PLAYING: l->onConnected(); break;
      case PullStreamingState::RECONNECTING: l->onReconnecting(); break;
      case PullStreamingState::STOPPED: l->onStopped("USER_STOP"); break;
      case PullStreamingState::FAILED: l->onFailed("ERROR"); break;
      default: break;
    }
  }
}

void PullQoe::onError(int32_t code, const std::string& message) {
  if (auto v = vod()) v->binder().onError(code, message);
  if (auto l = live()) l->onError(code, message);
}

void PullQoe::onFirstVideoFrame(int width, int height) {
  if (auto v = vod()) v->binder().onFirstVideoFrame(width, height);
  if (auto l = live()) l->onFirstVideoFrame(width, height);
}

void PullQoe::onFirstAudioFrame() {
  if (auto v = vod()) v->binder().onFirstAudioFrame();
  if (auto l = live()) l->onFirstAudioFrame();
}

void PullQoe::onBuffering(bool buffering) {
  if (auto v = vod()) buffering ? v->binder().onBufferingStart() : v->binder().onBufferingEnd();
}

void PullQoe::onLoopComplete(int64_t round, int64_t durationMs) {
  if (auto v = vod()) v->binder().onLoopComplete(round, durationMs);
}

void PullQoe::onSeek(int64_t fromMs, int64_t toMs) {
  if (auto v = vod()) v->binder().onSeek(fromMs, toMs);
}

// Both are called on the telemetry's own thread: under the lock, so that no
// copy of the observer made there can end up as its last owner (its
// destructor joins that thread).
std::shared_ptr<qoe::QoeScheduledHandle> PullQoe::schedule(int64_t delayMs, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (vod_) return vod_->pipeline().scheduleAfterMs(delayMs, std::move(task));
  if (live_) return live_->pipeline().scheduleAfterMs(delayMs, std::move(task));
  return nullptr;
}

int64_t PullQoe::sampleIntervalMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (vod_) return vod_->pipeline().currentSampleIntervalMs();
  if (live_) return live_->pipeline().currentSampleIntervalMs();
  return kIntervalWithoutSessionMs;
}

void PullQoe::onPlaybackFinished(int64_t positionMs, int64_t durationMs) {
  if (auto v = vod()) v->onStopped("COMPLETED", positionMs, durationMs);
}

}  // namespace orvan::capi
