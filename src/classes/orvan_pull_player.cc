#include "orvan/orvan_pull_player.h"

#include <cstring>

#include "internal/webrtc_compat.h"
#include "orvan/main_queue.h"

namespace orvan {

// The C callbacks: they copy what they need and queue the handler on the
// main queue; frames go to their handlers at once.
struct OrvanPullPlayer::Trampolines {
  static OrvanPullPlayer& Self(void* user) { return *static_cast<OrvanPullPlayer*>(user); }
  template <typename Call>
  static void Post(void* user, Call call) {
    OrvanPullPlayer& self = Self(user);
    std::weak_ptr<bool> alive = self.alive_;
    std::shared_ptr<OrvanPullCallbacksObjc> cbs = self.cbs_;
    if (!cbs) return;
    MainQueue::post([alive, cbs, call]() {
      auto token = alive.lock();
      if (token && *token) call(*cbs);
    });
  }
  static std::string Text(const char* s) { return s != nullptr ? s : ""; }

  static void State(void* u, OrvanPullState state, const char* m) {
    const int value = state >= 1 && state <= 7 ? int(state) : 0;
    Post(u, [value, t = Text(m)](OrvanPullCallbacksObjc& c) {
      if (c.onStateUpdate) c.onStateUpdate(value, t);
    });
  }
  static void Error(void* u, int code, const char* m) {
    Post(u, [code, t = Text(m)](OrvanPullCallbacksObjc& c) {
      if (c.onError) c.onError(code, t);
    });
  }
  static void FirstVideo(void* u, int w, int h) {
    Post(u, [w, h](OrvanPullCallbacksObjc& c) {
      if (c.onFirstVideoFrame) c.onFirstVideoFrame(w, h);
    });
  }
  static void FirstAudio(void* u, int r, int ch) {
    Post(u, [r, ch](OrvanPullCallbacksObjc& c) {
      if (c.onFirstAudioFrame) c.onFirstAudioFrame(r, ch);
    });
  }
  static void Video(void* u, int w, int h, const uint8_t* y, int ys, const uint8_t* uu, int us, const uint8_t* v,
                    int vs, int64_t pts, int rotation) {
    OrvanPullPlayer& self = Self(u);
    OrvanVideoFrameObjc frame{w, h, rotation, pts, y, uu, v, ys, us, vs};
    if (self.snapshotEnabled_) {
      OrvanPullSnapshot shot;
      shot.width = w;
      shot.height = h;
      auto copy = [](std::vector<uint8_t>& out, const uint8_t* p, int stride, int width, int rows) {
        out.resize(size_t(width) * rows);
        for (int r = 0; r < rows; ++r) std::memcpy(out.data() + size_t(r) * width, p + size_t(r) * stride, width);
      };
      copy(shot.y, y, ys, w, h);
      copy(shot.u, uu, us, (w + 1) / 2, (h + 1) / 2);
      copy(shot.v, v, vs, (w + 1) / 2, (h + 1) / 2);
      std::lock_guard<std::mutex> lock(self.snapshotMutex_);
      self.snapshot_ = std::move(shot);
    }
    if (self.cbs_ && self.cbs_->onVideoFrame) self.cbs_->onVideoFrame(frame);
  }
  static void Audio(void* u, const int16_t* s, int n, int ch, int rate, int64_t pts) {
    OrvanPullPlayer& self = Self(u);
    if (self.cbs_ && self.cbs_->onAudioFrame) self.cbs_->onAudioFrame(s, n, ch, rate, pts);
  }
  static void Loop(void* u, int64_t r, int64_t e, int64_t d) {
    Post(u, [r, e, d](OrvanPullCallbacksObjc& c) {
      if (c.onLoopComplete) c.onLoopComplete(r, e, d);
    });
  }
  static void Buffering(void* u, bool b) {
    Post(u, [b](OrvanPullCallbacksObjc& c) {
      if (c.onBufferingStateChanged) c.onBufferingStateChanged(b);
    });
  }
  static void Seek(void* u, int64_t p, int code, const char* m) {
    Post(u, [p, code, t = Text(m)](OrvanPullCallbacksObjc& c) {
      if (c.onSeekComplete) c.onSeekComplete(p, code, t);
    });
  }
  static void Reconnect(void* u, bool r, const char* d, const OrvanPullReconnectExtras* x) {
    const int attempt = x != nullptr ? x->attempt : 0, max = x != nullptr ? x->max_attempts : 0;
    Post(u, [r, t = Text(d), attempt, max](OrvanPullCallbacksObjc& c) {
      if (c.onReconnectStateChanged) c.onReconnectStateChanged(r, t, attempt, max);
    });
  }
  static void Finished(void* u, int64_t p, int64_t d, bool l) {
    Post(u, [p, d, l](OrvanPullCallbacksObjc& c) {
      if (c.onPlaybackFinished) c.onPlaybackFinished(p, d, l);
    });
  }
  static void Stall(void* u, bool s, const char* r) {
    Post(u, [s, t = Text(r)](OrvanPullCallbacksObjc& c) {
      if (c.onPlaybackStallStateChanged) c.onPlaybackStallStateChanged(s, t);
    });
  }
  static void CatchStart(void* u, double rate) {
    Post(u, [rate](OrvanPullCallbacksObjc& c) {
      if (c.onFrameCatchingStart) c.onFrameCatchingStart(rate);
    });
  }
  static void CatchEnd(void* u) {
    Post(u, [](OrvanPullCallbacksObjc& c) {
      if (c.onFrameCatchingEnd) c.onFrameCatchingEnd();
    });
  }
  static void Size(void* u, int w, int h, int r, int dw, int dh) {
    Post(u, [w, h, r, dw, dh](OrvanPullCallbacksObjc& c) {
      if (c.onVideoSizeChanged) c.onVideoSizeChanged(w, h, r, dw, dh);
    });
  }
  static void Stats(void* u, const OrvanPullStatsEx* s) {
    // Texts copied: the record's pointers end with this call.
    struct Copy {
      OrvanPullStatsEx record;
      std::string protocol, videoCodec, audioCodec, decoder, ip, transport;
    };
    auto copy = std::make_shared<Copy>();
    copy->record = *s;
    copy->protocol = Text(s->protocol);
    copy->videoCodec = Text(s->video_codec);
    copy->audioCodec = Text(s->audio_codec);
    copy->decoder = Text(s->video_decoder);
    copy->ip = Text(s->media_remote_ip);
    copy->transport = Text(s->media_transport);
    Post(u, [copy](OrvanPullCallbacksObjc& c) {
      if (!c.onStats) return;
      OrvanPullStatsEx r = copy->record;
      r.protocol = copy->protocol.c_str();
      r.video_codec = copy->videoCodec.c_str();
      r.audio_codec = copy->audioCodec.c_str();
      r.video_decoder = copy->decoder.c_str();
      r.media_remote_ip = copy->ip.c_str();
      r.media_transport = copy->transport.c_str();
      c.onStats(r);
    });
  }
};

OrvanPullPlayer::OrvanPullPlayer() : alive_(std::make_shared<bool>(true)) {
  handle_ = orvan_pull_create();
  if (handle_ == nullptr) RTC_LOG(LS_ERROR) << "[OrvanPullPlayer] orvan_pull_create failed — 该实例不可用";
}

OrvanPullPlayer::~OrvanPullPlayer() {
  *alive_ = false;
  if (handle_ == nullptr) return;
  orvan_pull_set_callbacks(handle_, nullptr, sizeof(OrvanPullEventCallbacks));
  orvan_pull_stop(handle_);
  orvan_pull_destroy(handle_);
}

void OrvanPullPlayer::setCallbacks(std::shared_ptr<OrvanPullCallbacksObjc> callbacks) {
  cbs_ = std::move(callbacks);
  applyCallbacks();
}

void OrvanPullPlayer::setSnapshotEnabled(bool enabled) {
  if (enabled == snapshotEnabled_) return;
  snapshotEnabled_ = enabled;
  applyCallbacks();
}

void OrvanPullPlayer::applyCallbacks() {
  if (handle_ == nullptr) return;
  if (!cbs_ && !snapshotEnabled_) {
    orvan_pull_set_callbacks(handle_, nullptr, sizeof(OrvanPullEventCallbacks));
    return;
  }
  OrvanPullEventCallbacks c;
  std::memset(&c, 0, sizeof c);
  c.user_data = this;
  const OrvanPullCallbacksObjc none;
  const OrvanPullCallbacksObjc& b = cbs_ ? *cbs_ : none;
  if (b.onStateUpdate) c.on_state_update = &Trampolines::State;
  if (b.onError) c.on_error = &Trampolines::Error;
  if (b.onFirstVideoFrame) c.on_first_video_frame = &Trampolines::FirstVideo;
  if (b.onFirstAudioFrame) c.on_first_audio_frame = &Trampolines::FirstAudio;
  if (b.onVideoFrame || snapshotEnabled_) c.on_video_frame = &Trampolines::Video;
  if (b.onAudioFrame) c.on_audio_frame = &Trampolines::Audio;
  if (b.onLoopComplete) c.on_loop_complete = &Trampolines::Loop;
  if (b.onBufferingStateChanged) c.on_buffering_state_changed = &Trampolines::Buffering;
  if (b.onSeekComplete) c.on_seek_complete = &Trampolines::Seek;
  if (b.onReconnectStateChanged) c.on_reconnect_state_changed = &Trampolines::Reconnect;
  if (b.onPlaybackFinished) c.on_playback_finished = &Trampolines::Finished;
  if (b.onPlaybackStallStateChanged) c.on_playback_stall_state_changed = &Trampolines::Stall;
  if (b.onFrameCatchingStart) c.on_frame_catching_start = &Trampolines::CatchStart;
  if (b.onFrameCatchingEnd) c.on_frame_catching_end = &Trampolines::CatchEnd;
  if (b.onVideoSizeChanged) c.on_video_size_changed = &Trampolines::Size;
  if (b.onStats) c.on_stats = &Trampolines::Stats;
  orvan_pull_set_callbacks(handle_, &c, sizeof c);
}

bool OrvanPullPlayer::startWithConfig(const OrvanPullConfigObjc& config, int64_t atPositionMs) {
  if (handle_ == nullptr) return false;
  auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  OrvanPullConfig c;
  std::memset(&c, 0, sizeof c);
  c.protocol = config.protocol;
  c.max_retry_count = config.maxRetryCount;
  c.retry_delay_ms = config.retryDelayMs;
  c.buffer_duration_ms = config.bufferDurationMs;
  c.connect_timeout_ms = config.connectTimeoutMs;
  c.host = text(config.host);
  c.port = config.port;
  c.app_name = text(config.appName);
  c.stream_name = text(config.streamName);
  c.enable_tarvik = config.enableTarvik;
  c.tarvik_app_key = text(config.tarvikAppKey);
  c.tarvik_rs_name = text(config.tarvikRsName);
  c.vhost = text(config.vhost);
  c.token = text(config.token);
  c.nginx_t = text(config.nginxT);
  c.nginx_token = text(config.nginxToken);
  c.full_url = text(config.fullURL);
  c.third_url = text(config.thirdURL);
  c.content_type = config.contentType;
  c.audio_jitter_min_delay_ms = config.audioJitterMinDelayMs;
  int rc = orvan_pull_initialize(handle_, &c);
  if (rc != 0) {
    RTC_LOG(LS_ERROR) << "[OrvanPullPlayer] initialize failed: " << rc;
    return false;
  }
  rc = atPositionMs > 0 ? orvan_pull_start_at(handle_, nullptr, renderView_, atPositionMs)
                        : orvan_pull_start(handle_, nullptr, renderView_);
  if (rc != 0) RTC_LOG(LS_ERROR) << "[OrvanPullPlayer] start failed: " << rc;
  return rc == 0;
}

void OrvanPullPlayer::stop() { if (handle_) orvan_pull_stop(handle_); }
void OrvanPullPlayer::pause() { if (handle_) orvan_pull_pause(handle_); }
void OrvanPullPlayer::resume() { if (handle_) orvan_pull_resume(handle_); }
void OrvanPullPlayer::seekToPositionMs(int64_t p) { if (handle_) orvan_pull_seek(handle_, p, true); }

bool OrvanPullPlayer::switchToURL(const std::string& url, int64_t seekToMs) {
  if (handle_ == nullptr || url.empty()) return false;
  const int rc = orvan_pull_switch_url(handle_, url.c_str(), seekToMs);
  if (rc != 0) RTC_LOG(LS_WARNING) << "[OrvanPullPlayer] switch failed: " << rc;
  return rc == 0;
}

std::vector<OrvanPullPlayer::HlsQualityObjc> OrvanPullPlayer::hlsQualities() const {
  std::vector<HlsQualityObjc> out;
  if (handle_ == nullptr) return out;
  const int count = orvan_pull_get_hls_qualities(handle_, nullptr, 0);
  if (count <= 0) return out;
  std::vector<OrvanHlsQuality> list(count);
  const int got = orvan_pull_get_hls_qualities(handle_, list.data(), count);
  for (int i = 0; i < std::min(count, got); ++i)
    out.push_back({list[i].quality_id, list[i].width, list[i].height, list[i].bandwidth_bps});
  return out;
}

bool OrvanPullPlayer::selectHlsQualityId(int id) {
  if (handle_ == nullptr) return false;
  const int rc = orvan_pull_select_hls_quality(handle_, id);
  if (rc != 0) RTC_LOG(LS_WARNING) << "[OrvanPullPlayer] select hls quality " << id << " failed: " << rc;
  return rc == 0;
}

std::optional<OrvanHlsQualityStatus> OrvanPullPlayer::hlsQualityStatus() const {
  OrvanHlsQualityStatus s;
  if (handle_ == nullptr || orvan_pull_get_hls_quality_status(handle_, &s) != 0) return std::nullopt;
  return s;
}

int OrvanPullPlayer::state() const {
  const int s = handle_ ? int(orvan_pull_get_state(handle_)) : 0;
  return s >= 1 && s <= 7 ? s : 0;
}
bool OrvanPullPlayer::isPlaying() const { return handle_ && orvan_pull_is_playing(handle_); }
bool OrvanPullPlayer::isPaused() const { return handle_ && orvan_pull_is_paused(handle_); }
int64_t OrvanPullPlayer::positionMs() const { return handle_ ? orvan_pull_get_position_ms(handle_) : 0; }
int64_t OrvanPullPlayer::durationMs() const { return handle_ ? orvan_pull_get_duration_ms(handle_) : 0; }
float OrvanPullPlayer::volume() const { return handle_ ? orvan_pull_get_volume(handle_) : 0.0f; }
void OrvanPullPlayer::setVolume(float v) { if (handle_) orvan_pull_set_volume(handle_, v); }
bool OrvanPullPlayer::isMuted() const { return handle_ && orvan_pull_is_muted(handle_); }
void OrvanPullPlayer::setMuted(bool m) { if (handle_) orvan_pull_set_muted(handle_, m); }
bool OrvanPullPlayer::loop() const { return handle_ && orvan_pull_get_loop(handle_); }
void OrvanPullPlayer::setLoop(bool l) { if (handle_) orvan_pull_set_loop(handle_, l); }
bool OrvanPullPlayer::setXorKey(const std::string& key) {
  return handle_ && orvan_pull_set_xor_key(handle_, key.c_str()) == 0;
}
void OrvanPullPlayer::setPlaybackRate(float rate) {
  if (handle_) orvan_pull_set_playback_rate(handle_, rate);
  playbackRateShadow_ = rate;
}
std::optional<OrvanPullStats> OrvanPullPlayer::currentStats() const {
  OrvanPullStats s;
  if (handle_ == nullptr || orvan_pull_get_stats(handle_, &s) == 0) return std::nullopt;
  return s;
}
void OrvanPullPlayer::debugTriggerRebuild() { if (handle_) orvan_pull_debug_trigger_rebuild(handle_); }
void OrvanPullPlayer::setReconnectCount(int count, int64_t intervalMs) {
  if (handle_) orvan_pull_set_reconnect_policy(handle_, count, intervalMs);
}
int OrvanPullPlayer::reconnectCount() const {
  int count = 0;
  if (handle_) orvan_pull_get_reconnect_policy(handle_, &count, nullptr);
  return count;
}
int64_t OrvanPullPlayer::reconnectIntervalMs() const {
  int64_t interval = 0;
  if (handle_) orvan_pull_get_reconnect_policy(handle_, nullptr, &interval);
  return interval;
}
std::optional<OrvanPullSnapshot> OrvanPullPlayer::snapshot() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_;
}

}  // namespace orvan
