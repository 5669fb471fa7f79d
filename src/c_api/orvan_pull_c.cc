// The pull family of the C interface: one PullPlayerSession per handle owns
// the player, the listener that turns its events into C callbacks, the
// callback gate, the telemetry and the statistics tasks, which run on the
// telemetry's thread.
#include "orvan/orvan_pull_c.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "c_api/callback_gate.h"
#include "c_api/field_trials.h"
#include "c_api/handle_table.h"
#include "c_api/pull_qoe.h"
#include "c_api/pull_stats.h"
#include "c_api/remote_config_start.h"
#include "c_api/route_confirmer.h"
#include "c_api/whep_pull_source.h"
#include "internal/webrtc_compat.h"
#include "orvan/pull_player.h"

namespace orvan::capi {
namespace {

constexpr size_t kKnownRecordSize = sizeof(OrvanPullEventCallbacks);
constexpr int64_t kSampleMs = 1000;
constexpr int kRefusedInCallback = 6;

class PullPlayerSession;
using PullHandleTable = HandleTable<PullPlayerSession, HandleKind::kPull>;

// The session whose callback this thread is running, for the refusal of
// start and stop from inside it.
thread_local const PullPlayerSession* tInsideCallback = nullptr;

struct CallbackScope {
  explicit CallbackScope(const PullPlayerSession* s) : previous(tInsideCallback) { tInsideCallback = s; }
  ~CallbackScope() { tInsideCallback = previous; }
  const PullPlayerSession* previous;
};

class PullPlayerSession : public IPullListener {
 public:
  PullPlayerSession()
      : player_(IPullPlayer::create()), qoe_([this] { return player_->getStats(); }) {
    InstallWhepPullSource();
    InstallTarvikRouteConfirmer();
  }
  ~PullPlayerSession() override {
    stopStatsTasks();
    qoe_.stop(-1, -1);
    if (player_) {
      player_->setPullListener(nullptr);
      player_->release();
    }
  }

  IPullPlayer& player() { return *player_; }
  CallbackGate<OrvanPullEventCallbacks>& gate() { return gate_; }
  bool insideOwnCallback() const { return tInsideCallback == this; }

  void applyConfig(const OrvanPullConfig* c, PullConfig* out) {
    vod_ = false;
    whep_ = false;
    {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      configuredUrl_.clear();
      streamName_.clear();
      vhost_.clear();
      if (c != nullptr) {
        if (c->full_url != nullptr) configuredUrl_ = c->full_url;
        if (configuredUrl_.empty() && c->third_url != nullptr) configuredUrl_ = c->third_url;
        if (c->stream_name != nullptr) streamName_ = c->stream_name;
        if (c->vhost != nullptr) vhost_ = c->vhost;
      }
    }
    if (c == nullptr) return;
    auto text = [](const char* s, std::string* field) {
      if (s != nullptr) *field = s;
    };
    out->protocol = static_cast<StreamingProtocol>(c->protocol);
    out->maxRetryCount = c->max_retry_count;
    out->retryDelayMs = c->retry_delay_ms;
    out->bufferDurationMs = c->buffer_duration_ms;
    out->connectTimeoutMs = c->connect_timeout_ms;
    text(c->host, &out->host);
    out->port = c->port;
    text(c->app_name, &out->appName);
    text(c->stream_name, &out->streamName);
    out->enableTarvik = c->enable_tarvik;
    text(c->tarvik_app_key, &out->tarvikAppKey);
    text(c->tarvik_rs_name, &out->tarvikRsName);
    text(c->vhost, &out->vhost);
    text(c->token, &out->token);
    out->useLocalServer = c->use_local_server;
    text(c->nginx_t, &out->nginxT);
    text(c->nginx_token, &out->nginxToken);
    text(c->full_url, &out->fullUrl);
    text(c->third_url, &out->thirdUrl);
    if (c->audio_jitter_min_delay_ms > 0) out->audioJitterMinDelayMs = c->audio_jitter_min_delay_ms;
    vod_ = c->content_type == 1;
    if (vod_) out->protocol = StreamingProtocol::RTMP;
    whep_ = out->protocol == StreamingProtocol::RTC;
  }

  // The session's telemetry begins with each start (before the player's first
  // event can arrive) and ends with its stop.
  void startQoe(const char* url) {
    PullQoe::Source source;
    source.vod = vod_;
    source.whep = whep_;
    {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      source.url = url != nullptr && *url != '\0' ? url : configuredUrl_;
      sourceUrl_ = source.url;
      source.streamName = streamName_;
      source.vhost = vhost_;
    }
    qoe_.start(source);
  }
  void stopQoe() { qoe_.stop(player_->positionMs(), player_->durationMs()); }
  PullQoe& qoe() { return qoe_; }

  // Live: a sample every second that hands on_stats the statistics once per
  // sample interval. On demand: on_vod_stats every sample interval, only
  // when the record had it at the start. Both on the telemetry's thread.
  void startStatsTasks() {
    stopStatsTasks();
    if (!vod_) {
      statsTask_.on();
      scheduleStats();
      return;
    }
    bool wanted = false;
    gate_.invoke([&](const OrvanPullEventCallbacks& cb) { wanted = cb.on_vod_stats != nullptr; });
    if (!wanted) return;
    {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      std::lock_guard<std::mutex> vodLock(vodStatsMutex_);  // a run of the last start may still read them
      vodKind_ = VodKindFromUrl(sourceUrl_);
      vodMeans_.reset();
    }
    vodStatsTask_.on();
    scheduleVodStats();
  }
  void stopStatsTasks() {
    statsTask_.off();
    vodStatsTask_.off();
  }

  // IPullListener: the player's threads.
  template <typename Call>
  void deliver(Call&& call) {
    gate_.invoke([&](const OrvanPullEventCallbacks& cb) {
      CallbackScope scope(this);
      call(cb);
    });
  }
  void onPullStateUpdate(PullStreamingState state, const std::string& message) override {
    qoe_.onState(state);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_state_update) cb.on_state_update(cb.user_data, static_cast<OrvanPullState>(state), message.c_str());
    });
  }
  void onPullError(const StreamingError& e) override {
    qoe_.onError(e.code, e.message);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_error) cb.on_error(cb.user_data, e.code, e.message.c_str());
    });
  }
  void onFirstVideoFrame(int w, int h) override {
    qoe_.onFirstVideoFrame(w, h);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_first_video_frame) cb.on_first_video_frame(cb.user_data, w, h);
    });
  }
  void onFirstAudioFrame(int rate, int channels) override {
    qoe_.onFirstAudioFrame();
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_first_audio_frame) cb.on_first_audio_frame(cb.user_data, rate, channels);
    });
  }
  void onBufferingStateChanged(bool b) override {
    qoe_.onBuffering(b);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_buffering_state_changed) cb.on_buffering_state_changed(cb.user_data, b);
    });
  }
  void onLoopComplete(int64_t r, int64_t e, int64_t d) override {
    qoe_.onLoopComplete(r, d);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_loop_complete) cb.on_loop_complete(cb.user_data, r, e, d);
    });
  }
  void onSeekComplete(int64_t p, int code, const std::string& m) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_seek_complete) cb.on_seek_complete(cb.user_data, p, code, m.c_str());
    });
  }
  void onReconnectStateChanged(const ReconnectInfo& i, const std::string& detail) override {
    OrvanPullReconnectExtras extras{i.attempt, i.maxAttempts, i.networkAvailable,
                                    i.protocol.empty() ? nullptr : i.protocol.c_str(), i.reconnecting,
                                    i.videoAvailable};
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_reconnect_state_changed)
        cb.on_reconnect_state_changed(cb.user_data, i.reconnecting, detail.empty() ? nullptr : detail.c_str(),
                                      &extras);
    });
  }
  void onPlaybackFinished(int64_t p, int64_t d, bool l) override {
    qoe_.onPlaybackFinished(p, d);
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_playback_finished) cb.on_playback_finished(cb.user_data, p, d, l);
    });
  }
  void onPlaybackStallStateChanged(bool s, const std::string& r) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_playback_stall_state_changed)
        cb.on_playback_stall_state_changed(cb.user_data, s, r.empty() ? nullptr : r.c_str());
    });
  }
  void onFrameCatchingStart(double rate) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_frame_catching_start) cb.on_frame_catching_start(cb.user_data, rate);
    });
  }
  void onFrameCatchingEnd() override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_frame_catching_end) cb.on_frame_catching_end(cb.user_data);
    });
  }
  void onVideoSizeChanged(int w, int h, int r, int dw, int dh) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_video_size_changed) cb.on_video_size_changed(cb.user_data, w, h, r, dw, dh);
    });
  }
  void onVideoFrame(int w, int h, const uint8_t* y, int ys, const uint8_t* u, int us, const uint8_t* v, int vs,
                    int64_t ts, int rotation) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_video_frame) cb.on_video_frame(cb.user_data, w, h, y, ys, u, us, v, vs, ts, rotation);
    });
  }
  void onAudioFrame(const int16_t* s, int n, int ch, int rate, int64_t ts) override {
    deliver([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_audio_frame) cb.on_audio_frame(cb.user_data, s, n, ch, rate, ts);
    });
  }
  bool wantsVideoFrames() const override {
    bool wants = false;
    const_cast<CallbackGate<OrvanPullEventCallbacks>&>(gate_).invoke(
        [&](const OrvanPullEventCallbacks& cb) { wants = cb.on_video_frame != nullptr; });
    return wants;
  }

 private:
  using Entry = SessionEntry<PullPlayerSession>;

  // Each run pins the session through its entry, so destroy waits for a run
  // under way and a run after destroy does nothing.
  void scheduleStats() {
    if (!statsTask_.active()) return;
    statsTask_.keep(qoe_.schedule(kSampleMs, [entry = self] {
      if (auto s = Entry::lock(entry)) s->runStats();
    }));
  }
  void runStats() {
    if (!statsTask_.active()) return;
    const int64_t now = SteadyMs();
    if (now - lastStatsMs_ >= qoe_.sampleIntervalMs()) {
      lastStatsMs_ = now;
      gate_.invoke([&](const OrvanPullEventCallbacks& cb) {
        if (cb.on_stats == nullptr) return;
        CallbackScope scope(this);
        const StreamingStats s = player_->getStats();
        const OrvanPullStatsEx out = MakePullStats(s, whep_, qoe::qoeSampleProcessMetrics(statsCpu_));
        cb.on_stats(cb.user_data, &out);
      });
    }
    scheduleStats();
  }
  void scheduleVodStats() {
    if (!vodStatsTask_.active()) return;
    vodStatsTask_.keep(qoe_.schedule(qoe_.sampleIntervalMs(), [entry = self] {
      if (auto s = Entry::lock(entry)) s->runVodStats();
    }));
  }
  // Ends its chain once the record no longer has on_vod_stats (until the next start).
  void runVodStats() {
    if (!vodStatsTask_.active()) return;
    gate_.invoke([&](const OrvanPullEventCallbacks& cb) {
      if (cb.on_vod_stats == nullptr) return;
      CallbackScope scope(this);
      const StreamingStats s = player_->getStats();
      std::lock_guard<std::mutex> lock(vodStatsMutex_);
      vodMeans_.add(s);
      const OrvanPullVodStats out =
          MakeVodStats(s, vodKind_.c_str(), vodMeans_, qoe::qoeSampleProcessMetrics(vodStatsCpu_));
      cb.on_vod_stats(cb.user_data, &out);
      scheduleVodStats();
    });
  }
  static int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::unique_ptr<IPullPlayer> player_;
  CallbackGate<OrvanPullEventCallbacks> gate_;
  std::atomic<bool> vod_{false};
  std::atomic<bool> whep_{false};
  std::mutex sourceMutex_;
  std::string configuredUrl_, streamName_, vhost_;
  std::string sourceUrl_;  // the address of the current start
  PullQoe qoe_;
  // The statistics tasks; their members are touched only by their runs.
  SessionTask statsTask_;
  int64_t lastStatsMs_ = 0;  // steady clock of the last on_stats; 0: none yet
  qoe::QoeCpuSampleState statsCpu_;
  SessionTask vodStatsTask_;
  std::mutex vodStatsMutex_;  // guards vodKind_ and vodMeans_
  std::string vodKind_;
  VodBitrateMeans vodMeans_;
  qoe::QoeCpuSampleState vodStatsCpu_;

 public:
  SessionRef<PullPlayerSession> self;
};

uint64_t ToHandle(OrvanPullHandle h) { return reinterpret_cast<uint64_t>(h); }

template <typename R, typename F>
R WithSession(OrvanPullHandle h, const char* name, R bad, F&& body) {
  try {
    auto session = pinHandle<PullHandleTable>(ToHandle(h), name);
    if (!session) return bad;
    return body(*session);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << name << ": " << e.what();
    return std::is_same_v<R, int> ? R(900) : bad;
  } catch (...) {
    return std::is_same_v<R, int> ? R(900) : bad;
  }
}

}  // namespace
}  // namespace orvan::capi

using orvan::capi::PullPlayerSession;
using orvan::capi::WithSession;

extern "C" {

OrvanPullHandle orvan_pull_create(void) {
  try {
    orvan::EnsureWebRtcFieldTrials();
    auto session = std::make_shared<PullPlayerSession>();
    session->self = std::make_shared<orvan::capi::SessionEntry<PullPlayerSession>>(session);
    session->player().setPullListener(session.get());
    const uint64_t handle = orvan::capi::PullHandleTable::instance().add(session, session->self);
    if (handle == 0) throw std::runtime_error("pull handle table full");
    return reinterpret_cast<OrvanPullHandle>(handle);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "orvan_pull_create: " << e.what();
    return nullptr;
  }
}

int orvan_pull_initialize(OrvanPullHandle h, const OrvanPullConfig* config) {
  return WithSession<int>(h, "orvan_pull_initialize", 1, [&](PullPlayerSession& s) {
    // A process that only plays still takes the remote configuration: its
    // decoder switch, and the telemetry policy and switch, from the first answer on.
    orvan::capi::StartRemoteConfigRefresher();
    orvan::PullConfig c;
    s.applyConfig(config, &c);
    return s.player().initialize(c);
  });
}

int orvan_pull_set_callbacks(OrvanPullHandle h, const OrvanPullEventCallbacks* callbacks, size_t size) {
  return WithSession<int>(h, "orvan_pull_set_callbacks", 1, [&](PullPlayerSession& s) {
    if (callbacks == nullptr) {
      s.gate().set(nullptr);
      return 0;
    }
    if (size == 0) return 1;
    // An older, shorter record: the fields it lacks stay null.
    auto copy = std::make_shared<OrvanPullEventCallbacks>();
    std::memset(copy.get(), 0, sizeof *copy);
    std::memcpy(copy.get(), callbacks, std::min(size, orvan::capi::kKnownRecordSize));
    s.gate().set(std::move(copy));
    return 0;
  });
}

int orvan_pull_start(OrvanPullHandle h, const char* url, void* view) {
  return WithSession<int>(h, "orvan_pull_start", 1, [&](PullPlayerSession& s) {
    if (s.insideOwnCallback()) return orvan::capi::kRefusedInCallback;
    s.startQoe(url);
    const int rc = s.player().startPull(url != nullptr ? url : "", view);
    if (rc == 0) s.startStatsTasks();
    return rc;
  });
}

int orvan_pull_start_at(OrvanPullHandle h, const char* url, void* view, int64_t start_ms) {
  return WithSession<int>(h, "orvan_pull_start_at", 1, [&](PullPlayerSession& s) {
    if (s.insideOwnCallback()) return orvan::capi::kRefusedInCallback;
    s.player().setStartPositionMs(start_ms);
    s.startQoe(url);
    const int rc = s.player().startPull(url != nullptr ? url : "", view);
    if (rc == 0) s.startStatsTasks();
    return rc;
  });
}

void orvan_pull_stop(OrvanPullHandle h) {
  WithSession<int>(h, "orvan_pull_stop", 1, [&](PullPlayerSession& s) {
    if (s.insideOwnCallback()) return orvan::capi::kRefusedInCallback;
    s.stopStatsTasks();
    s.stopQoe();
    s.player().stopPull();
    return 0;
  });
}

bool orvan_pull_is_playing(OrvanPullHandle h) {
  return WithSession<bool>(h, "orvan_pull_is_playing", false, [](PullPlayerSession& s) { return s.player().isPlaying(); });
}

OrvanPullState orvan_pull_get_state(OrvanPullHandle h) {
  return WithSession<OrvanPullState>(h, "orvan_pull_get_state", ORVAN_PULL_IDLE, [](PullPlayerSession& s) {
    return static_cast<OrvanPullState>(s.player().getState());
  });
}

int orvan_pull_get_stats(OrvanPullHandle h, OrvanPullStats* out) {
  if (out == nullptr) return 0;
  return WithSession<int>(h, "orvan_pull_get_stats", 0, [&](PullPlayerSession& s) {
    const orvan::StreamingStats st = s.player().getStats();
    *out = OrvanPullStats{st.fps, st.width, st.height, st.videoBitrateKbps, st.audioBitrateKbps,
                          st.rttMs, st.packetLossRate, st.jitterMs};
    return 1;
  });
}

void orvan_pull_set_volume(OrvanPullHandle h, float v) {
  WithSession<int>(h, "orvan_pull_set_volume", 1, [&](PullPlayerSession& s) { s.player().setVolume(v); return 0; });
}
float orvan_pull_get_volume(OrvanPullHandle h) {
  return WithSession<float>(h, "orvan_pull_get_volume", -1.0f, [](PullPlayerSession& s) { return s.player().getVolume(); });
}
void orvan_pull_set_muted(OrvanPullHandle h, bool m) {
  WithSession<int>(h, "orvan_pull_set_muted", 1, [&](PullPlayerSession& s) { s.player().setMuted(m); return 0; });
}
bool orvan_pull_is_muted(OrvanPullHandle h) {
  return WithSession<bool>(h, "orvan_pull_is_muted", false, [](PullPlayerSession& s) { return s.player().isMuted(); });
}
int orvan_pull_set_xor_key(OrvanPullHandle h, const char* key) {
  return WithSession<int>(h, "orvan_pull_set_xor_key", 1, [&](PullPlayerSession& s) {
    return s.player().setXorKey(key != nullptr ? key : "") == 0 ? 0 : 1;
  });
}
void orvan_pull_set_playback_rate(OrvanPullHandle h, float rate) {
  WithSession<int>(h, "orvan_pull_set_playback_rate", 1, [&](PullPlayerSession& s) {
    s.player().setPlaybackRate(rate);
    return 0;
  });
}
int orvan_pull_get_hls_qualities(OrvanPullHandle h, OrvanHlsQuality* out, int capacity) {
  if (capacity < 0 || (out == nullptr && capacity > 0)) return 0;
  return WithSession<int>(h, "orvan_pull_get_hls_qualities", 0, [&](PullPlayerSession& s) {
    const auto list = s.player().hlsQualities();
    for (int i = 0; i < capacity && i < static_cast<int>(list.size()); ++i)
      out[i] = OrvanHlsQuality{list[i].qualityId, list[i].width, list[i].height, list[i].bandwidthBps};
    return static_cast<int>(list.size());
  });
}
int orvan_pull_select_hls_quality(OrvanPullHandle h, int id) {
  return WithSession<int>(h, "orvan_pull_select_hls_quality", 1,
                          [&](PullPlayerSession& s) { return s.player().selectHlsQuality(id); });
}
int orvan_pull_get_hls_quality_status(OrvanPullHandle h, OrvanHlsQualityStatus* out) {
  if (out == nullptr) return 1;
  return WithSession<int>(h, "orvan_pull_get_hls_quality_status", 1, [&](PullPlayerSession& s) {
    const orvan::HlsQualityStatus st = s.player().hlsQualityStatus();
    *out = OrvanHlsQualityStatus{st.currentQualityId, st.requestedQualityId, st.generation, st.state};
    return 0;
  });
}
int orvan_pull_switch_url(OrvanPullHandle h, const char* url, int64_t seek_ms) {
  if (url == nullptr || *url == 0) return 1;
  return WithSession<int>(h, "orvan_pull_switch_url", 1,
                          [&](PullPlayerSession& s) { return s.player().switchUrl(url, seek_ms); });
}
void orvan_pull_seek(OrvanPullHandle h, int64_t position_ms, bool accurate) {
  WithSession<int>(h, "orvan_pull_seek", 1, [&](PullPlayerSession& s) {
    s.qoe().onSeek(s.player().positionMs(), position_ms);
    s.player().seekTo(position_ms, accurate);
    return 0;
  });
}
void orvan_pull_pause(OrvanPullHandle h) {
  WithSession<int>(h, "orvan_pull_pause", 1, [](PullPlayerSession& s) { s.player().setPaused(true); return 0; });
}
void orvan_pull_resume(OrvanPullHandle h) {
  WithSession<int>(h, "orvan_pull_resume", 1, [](PullPlayerSession& s) { s.player().setPaused(false); return 0; });
}
bool orvan_pull_is_paused(OrvanPullHandle h) {
  return WithSession<bool>(h, "orvan_pull_is_paused", false, [](PullPlayerSession& s) { return s.player().isPaused(); });
}
int64_t orvan_pull_get_position_ms(OrvanPullHandle h) {
  return WithSession<int64_t>(h, "orvan_pull_get_position_ms", -1,
                              [](PullPlayerSession& s) { return s.player().positionMs(); });
}
int64_t orvan_pull_get_duration_ms(OrvanPullHandle h) {
  return WithSession<int64_t>(h, "orvan_pull_get_duration_ms", -1,
                              [](PullPlayerSession& s) { return s.player().durationMs(); });
}
void orvan_pull_set_loop(OrvanPullHandle h, bool loop) {
  WithSession<int>(h, "orvan_pull_set_loop", 1, [&](PullPlayerSession& s) { s.player().setLoopEnabled(loop); return 0; });
}
bool orvan_pull_get_loop(OrvanPullHandle h) {
  return WithSession<bool>(h, "orvan_pull_get_loop", false, [](PullPlayerSession& s) { return s.player().isLoopEnabled(); });
}
void orvan_pull_debug_trigger_rebuild(OrvanPullHandle h) {
  WithSession<int>(h, "orvan_pull_debug_trigger_rebuild", 1, [](PullPlayerSession& s) {
    s.player().debugTriggerRebuild();
    return 0;
  });
}
void orvan_pull_set_reconnect_policy(OrvanPullHandle h, int max_count, int64_t interval_ms) {
  WithSession<int>(h, "orvan_pull_set_reconnect_policy", 1, [&](PullPlayerSession& s) {
    s.player().setReconnectPolicy(max_count, interval_ms);
    return 0;
  });
}
void orvan_pull_get_reconnect_policy(OrvanPullHandle h, int* max_count, int64_t* interval_ms) {
  WithSession<int>(h, "orvan_pull_get_reconnect_policy", 1, [&](PullPlayerSession& s) {
    if (max_count != nullptr) *max_count = s.player().reconnectCount();
    if (interval_ms != nullptr) *interval_ms = s.player().reconnectIntervalMs();
    return 0;
  });
}
void orvan_pull_destroy(OrvanPullHandle h) {
  try {
    orvan::capi::destroyHandle<orvan::capi::PullHandleTable>(orvan::capi::ToHandle(h), "pull");
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_pull_destroy failed";
  }
}

}  // extern "C"
