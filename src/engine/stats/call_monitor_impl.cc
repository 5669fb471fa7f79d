#include "engine/stats/call_monitor_impl.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/dispatch/participants.h"
#include "engine/events/engine_events.h"
#include "engine/media/media_router.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr int64_t kMediaSampleIntervalMs = 1000;
constexpr int64_t kQualityReportIntervalMs = 2000;
// A medium freezes on the second sample in a row without progress.
constexpr int32_t kStallsToFreeze = 2;
// Local audio counts as stalled after this long without bytes, once the
// call is older than kAudioStallMinCallSeconds.
constexpr int64_t kAudioStallMs = 3000;
constexpr int64_t kAudioStallMinCallSeconds = 3;
// A level at or below this is digital silence.
constexpr double kSilenceLevel = 0.000001;
constexpr int64_t kSilenceWarningMs = 6000;
// How long a remote report stays fresh: twice the largest gap seen, within these.
constexpr double kMinReportWindowMs = 3000;
constexpr double kMaxReportWindowMs = 25000;

int32_t Volume(double level) {
  if (level <= 0) return 0;
  return std::clamp(static_cast<int32_t>(std::lround(level * 100.0)), 0, 100);
}

double KnownRtt(double rttMs) { return rttMs > 0 ? rttMs : -1.0; }

// The uplink part of a sample, from the remote side's reports on what we send.
void FillUplink(QualitySample& sample, UplinkReportTrack& track, const StreamStats& uplink,
                int64_t nowMs) {
  if (uplink.packetsLost >= 0 && uplink.packets >= 0) {
    if (track.previousLost >= 0) {
      sample.uplinkLost = std::max<int64_t>(0, uplink.packetsLost - track.previousLost);
      sample.uplinkSent = std::max<int64_t>(0, uplink.packets - track.previousSent);
    }
    track.previousLost = uplink.packetsLost;
    track.previousSent = uplink.packets;
  }
  const double reportMs = uplink.remoteReportTimeMs;
  if (reportMs > 0 && reportMs != track.previousReportMs) {
    if (track.previousReportMs > 0 && track.previousReportMs < reportMs) {
      track.largestGapMs = std::max(track.largestGapMs, reportMs - track.previousReportMs);
    }
    track.previousReportMs = reportMs;
    track.reportSeenAtMs = nowMs;
  }
  const double window =
      std::clamp(2 * track.largestGapMs, kMinReportWindowMs, kMaxReportWindowMs);
  sample.uplinkValid = track.previousReportMs > 0 &&
                       static_cast<double>(nowMs - track.reportSeenAtMs) <= window;
  sample.targetBitrateBps = uplink.targetBitrateKbps * 1000.0;
  sample.sendBitrateBps = uplink.videoBitrateKbps * 1000.0;
}

// The downlink part of a sample, from what the user's packets counted.
void FillDownlink(QualitySample& sample, RemoteMediaSampling& s, const StreamStats& stats) {
  if (stats.packetsLost < 0 || stats.packets < 0) return;
  const auto nack = static_cast<int64_t>(stats.nackCount);
  const auto retransmitted = static_cast<int64_t>(stats.retransmittedPackets);
  if (s.previousDownlinkLost >= 0) {
    const int64_t lost = std::max<int64_t>(0, stats.packetsLost - s.previousDownlinkLost);
    const int64_t nacked = s.previousNack >= 0 ? std::max<int64_t>(0, nack - s.previousNack) : 0;
    sample.downlinkLost = std::max(lost, nacked);
    sample.downlinkExpected =
        sample.downlinkLost + std::max<int64_t>(0, stats.packets - s.previousDownlinkReceived);
    sample.downlinkRetransmitted =
        s.previousRetransmitted >= 0 ? std::max<int64_t>(0, retransmitted - s.previousRetransmitted)
                                     : 0;
    sample.downlinkValid = sample.downlinkExpected != 0;
  }
  s.previousDownlinkLost = stats.packetsLost;
  s.previousDownlinkReceived = stats.packets;
  s.previousRetransmitted = retransmitted;
  s.previousNack = nack;
}

// What one medium's sample noted. States share their numbers between video
// and audio (RemoteVideoState, RemoteAudioState).
struct MediumNote {
  bool changed = false;
  int32_t state = 0;
  RemoteMediaStateReason reason = REMOTE_REASON_INTERNAL;
  bool first = false;  // the first progress since the user's record was made
  int32_t firstElapsedMs = 0;
};

constexpr int32_t kStateFrozen = 1;
constexpr int32_t kStateDecoding = 2;

// Progress moves a medium to Decoding (reason MediaRecovered after a freeze),
// the second sample in a row without progress while decoding to Frozen. A
// medium that is not expected changes nothing.
MediumNote SampleMedium(bool expected, bool progressed, bool decoding, int32_t& stallCount,
                        bool& firstReported, int32_t elapsedMs) {
  MediumNote note;
  if (!expected) {
    stallCount = 0;
  } else if (progressed) {
    note.changed = true;
    note.state = kStateDecoding;
    note.reason =
        stallCount >= kStallsToFreeze ? REMOTE_REASON_MEDIA_RECOVERED : REMOTE_REASON_INTERNAL;
    stallCount = 0;
    if (!firstReported) {
      firstReported = note.first = true;
      note.firstElapsedMs = elapsedMs;
    }
  } else if (decoding && ++stallCount == kStallsToFreeze) {
    note.changed = true;
    note.state = kStateFrozen;
    note.reason = REMOTE_REASON_NO_MEDIA_PROGRESS;
  }
  return note;
}

// One remote user's moves, collected under the media lock and acted on after.
struct Pending {
  std::string userId;
  MediumNote video;
  MediumNote audio;
  bool sizeChanged = false;
  int32_t width = 0;
  int32_t height = 0;

  bool any() const { return video.changed || audio.changed || sizeChanged; }
};

// Runs `visit(userId, remote, stats)` for each remote user the snapshot has
// statistics of; the others are left untouched.
template <typename Visit>
void ForEachUserWithStats(ChannelSession::MediaState& media,
                          const ChannelSession::CallStatsSnapshot& snapshot, Visit&& visit) {
  for (auto& [userId, remote] : media.remoteMedia) {
    const auto found = snapshot.remotes.find(userId);
    if (found != snapshot.remotes.end()) visit(userId, remote, found->second);
  }
}

}  // namespace

void CallMonitorImpl::tick(int64_t nowMs, int32_t volumeIntervalMs) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    if (session->inChannel()) tickSession(session, nowMs, volumeIntervalMs);
  }
}

void CallMonitorImpl::tickSession(const SessionPtr& session, int64_t nowMs,
                                  int32_t volumeIntervalMs) {
  bool sampleMedia = false;
  bool reportQuality = false;
  bool sampleVolume = false;
  session->withMedia([&](ChannelSession::MediaState& media) {
    SessionMonitorState& m = media.monitor;
    if (nowMs >= m.nextMediaSampleMs) {
      sampleMedia = true;
      m.nextMediaSampleMs = nowMs + kMediaSampleIntervalMs;
      reportQuality = nowMs >= m.nextQualityReportMs;
      if (reportQuality) m.nextQualityReportMs = nowMs + kQualityReportIntervalMs;
    }
    if (volumeIntervalMs >= 1 && nowMs >= m.nextVolumeSampleMs) {
      sampleVolume = true;
      m.nextVolumeSampleMs = nowMs + volumeIntervalMs;
    }
  });
  if (sampleMedia) {
    sampleRemoteMediaStates(session, nowMs);
    checkLocalFirstFramePublished(session, nowMs);
    sampleNetworkQuality(session, nowMs, reportQuality);
  }
  if (sampleVolume) sampleAudioVolume(session);
}

void CallMonitorImpl::sampleRemoteMediaStates(const SessionPtr& session, int64_t nowMs) {
  const auto snapshot = session->statsSnapshot();
  if (!snapshot) return;
  const bool group = session->callType() == GROUP;
  std::vector<Pending> pending;
  session->withMedia([&](ChannelSession::MediaState& media) {
    ForEachUserWithStats(media, *snapshot, [&](const std::string& userId,
                                               ChannelSession::RemoteMediaState& remote,
                                               const StreamStats& stats) {
      RemoteMediaSampling& s = remote.sampling;
      Pending p;
      p.userId = userId;
      const auto elapsed = static_cast<int32_t>(nowMs - remote.createdMs);
      // Counters are stored on every sample: one that went back (a new peer
      // connection) is the new baseline.
      const auto audioCounter = static_cast<int64_t>(stats.audioPacketsReceived);
      p.audio = SampleMedium(remote.audioEnabled, audioCounter > s.lastAudioCounter,
                             remote.audioState == REMOTE_AUDIO_STATE_DECODING, s.audioStallCount,
                             s.firstAudioReported, elapsed);
      s.lastAudioCounter = audioCounter;
      // GROUP streams keep counting decoded frames while the sender is still.
      const auto videoCounter = static_cast<int64_t>(stats.framesDecoded);
      p.video = SampleMedium(remote.videoEnabled,
                             group ? stats.fps > 0 : videoCounter > s.lastVideoCounter,
                             remote.videoState == REMOTE_VIDEO_STATE_DECODING, s.videoStallCount,
                             s.firstVideoReported, elapsed);
      s.lastVideoCounter = videoCounter;

      if (stats.width >= 1 && stats.height >= 1 &&
          (stats.width != s.lastWidth || stats.height != s.lastHeight)) {
        s.lastWidth = stats.width;
        s.lastHeight = stats.height;
        p.sizeChanged = true;
        p.width = stats.width;
        p.height = stats.height;
      }
      if (p.any()) pending.push_back(std::move(p));
    });
  });

  IParticipants& participants = context_.participants();
  IEngineEvents& events = context_.events();
  for (const Pending& p : pending) {
    if (p.video.changed) {
      participants.setRemoteVideoState(session, p.userId,
                                       static_cast<RemoteVideoState>(p.video.state), p.video.reason);
    }
    if (p.audio.changed) {
      participants.setRemoteAudioState(session, p.userId,
                                       static_cast<RemoteAudioState>(p.audio.state), p.audio.reason);
    }
    if (!events.hasEventHandler(session)) continue;
    if (p.video.first) {
      events.postEvent(session, [p](IEngineEventHandler* h) {
        h->onFirstRemoteVideoFrameArrived(p.userId, p.video.firstElapsedMs);
      });
    }
    if (p.audio.first) {
      events.postEvent(session, [p](IEngineEventHandler* h) {
        h->onFirstRemoteAudioFrame(p.userId, p.audio.firstElapsedMs);
      });
    }
    if (p.sizeChanged) {
      events.postEvent(session, [p](IEngineEventHandler* h) {
        h->onRemoteVideoSizeChanged(p.userId, p.width, p.height);
      });
    }
  }
}

bool CallMonitorImpl::localAudioExpected(const SessionPtr& session) const {
  const bool microphone = context_.microphoneEnabled();
  const bool screen = context_.media().screenSharing();
  bool sourceOn = microphone;
  if (context_.audioSourceType() == AUDIO_SOURCE_LOOPBACK) sourceOn = screen;
  if (context_.audioSourceType() == AUDIO_SOURCE_MIXED) sourceOn = microphone || screen;
  if (!sourceOn || !session->publishAudio() || !session->audioAllowed()) return false;
  return session->callType() != GROUP || session->publishState() == PUBLISH_STATE_PUBLISHING;
}

void CallMonitorImpl::checkLocalFirstFramePublished(const SessionPtr& session, int64_t nowMs) {
  const auto snapshot = session->statsSnapshot();
  if (!snapshot) return;
  const StreamStats& uplink = snapshot->uplink;
  const bool expected = localAudioExpected(session);
  const int64_t joinMs = session->joinStartMs();
  if (joinMs <= 0) return;
  const auto sinceJoin = static_cast<int32_t>(nowMs - joinMs);
  bool firstVideo = false;
  bool firstAudio = false;
  bool connected = false;
  bool wasNotPublishing = false;
  int64_t audioProgressMs = 0;
  int64_t lastNonSilentMs = 0;
  bool warnSilence = false;
  session->withMedia([&](ChannelSession::MediaState& media) {
    SessionMonitorState& m = media.monitor;
    if (!m.firstLocalVideoPublished && uplink.videoBytesSent != 0) {
      m.firstLocalVideoPublished = firstVideo = true;
    }
    if (!m.firstLocalAudioPublished && uplink.audioBytesSent != 0) {
      m.firstLocalAudioPublished = firstAudio = true;
    }
    connected = media.localConnectionState == CONNECTION_STATE_CONNECTED;
    const bool audioStill = expected && m.audioProgressMs != 0 && connected &&
                            uplink.audioBytesSent == m.audioProgressBytes;
    if (!audioStill) {
      m.audioProgressBytes = uplink.audioBytesSent;
      m.audioProgressMs = nowMs;
    }
    const bool silent = expected && uplink.audioLevel >= 0 && uplink.audioLevel <= kSilenceLevel;
    if (!(silent && m.lastNonSilentMs != 0)) m.lastNonSilentMs = nowMs;
    audioProgressMs = m.audioProgressMs;
    lastNonSilentMs = m.lastNonSilentMs;
    if (nowMs - m.lastNonSilentMs > kSilenceWarningMs &&
        nowMs - m.lastSilenceWarningMs > kSilenceWarningMs) {
      m.lastSilenceWarningMs = nowMs;
      warnSilence = true;
    }
    wasNotPublishing = m.localAudioState == LOCAL_AUDIO_STATE_UNAVAILABLE &&
                       m.localAudioReason == LOCAL_AUDIO_REASON_NOT_PUBLISHING;
  });
  if (!context_.events().hasEventHandler(session)) return;

  if (firstVideo) {
    RTC_LOG(LS_INFO) << "First local video frame published, elapsed=" << sinceJoin << "ms";
    context_.events().postEvent(session, [sinceJoin](IEngineEventHandler* h) {
      h->onFirstLocalVideoFramePublished(sinceJoin);
    });
  }
  if (firstAudio) {
    RTC_LOG(LS_INFO) << "First local audio frame published, elapsed=" << sinceJoin << "ms";
    context_.events().postEvent(session, [sinceJoin](IEngineEventHandler* h) {
      h->onFirstLocalAudioFramePublished(sinceJoin);
    });
  }
  if (warnSilence) {
    RTC_LOG(LS_WARNING) << "captured signal all 0s for " << (nowMs - lastNonSilentMs)
                        << "ms (device is still delivering data — this is a warning, not a fault)";
  }
  const bool stalled = session->secondsInChannel() > kAudioStallMinCallSeconds &&
                       nowMs - audioProgressMs > kAudioStallMs;
  if (expected && connected && stalled) {
    setLocalAudioState(session, LOCAL_AUDIO_STATE_UNAVAILABLE, LOCAL_AUDIO_REASON_NOT_PUBLISHING);
  } else if (wasNotPublishing && !stalled) {
    setLocalAudioState(session, LOCAL_AUDIO_STATE_AVAILABLE, LOCAL_AUDIO_REASON_RECOVERED);
  }
}

void CallMonitorImpl::sampleNetworkQuality(const SessionPtr& session, int64_t nowMs, bool report) {
  const auto snapshot = session->statsSnapshot();
  if (!snapshot) return;
  const CallType type = session->callType();
  struct Report {
    std::string userId;
    int32_t uplink = 0;
    int32_t downlink = 0;
  };
  std::vector<Report> reports;
  session->withMedia([&](ChannelSession::MediaState& media) {
    ForEachUserWithStats(media, *snapshot, [&](const std::string& userId,
                                               ChannelSession::RemoteMediaState& remote,
                                               const StreamStats& stats) {
      RemoteMediaSampling& s = remote.sampling;
      QualitySample sample;
      sample.rttMs = KnownRtt(stats.rttMs);
      sample.jitterMs = stats.jitterMs;
      sample.stalled = s.videoStallCount > 1;
      FillDownlink(sample, s, stats);
      if (type != GROUP) FillUplink(sample, s.uplink, snapshot->uplink, nowMs);
      s.grader.push(sample);
      s.lastUplinkGrade = s.grader.uplinkGrade();
      s.lastDownlinkGrade = s.grader.downlinkGrade();
      reports.push_back({userId, s.lastUplinkGrade, s.lastDownlinkGrade});
    });
    if (type == GROUP) {
      SessionMonitorState& m = media.monitor;
      QualitySample sample;
      sample.rttMs = KnownRtt(snapshot->uplink.rttMs);
      FillUplink(sample, m.uplink, snapshot->uplink, nowMs);
      m.grader.push(sample);
      m.lastUplinkGrade = m.grader.uplinkGrade();
      reports.push_back({"", m.lastUplinkGrade, 0});
    }
  });
  if (!report || !context_.events().hasEventHandler(session)) return;
  for (const Report& r : reports) {
    const std::string userId = type == ONE_TO_ONE ? std::string() : r.userId;
    context_.events().postEvent(session, [r, userId](IEngineEventHandler* h) {
      h->onNetworkQuality(static_cast<NetworkQuality>(r.uplink),
                          static_cast<NetworkQuality>(r.downlink), userId);
    });
  }
}

void CallMonitorImpl::sampleAudioVolume(const SessionPtr& session) {
  const auto snapshot = session->statsSnapshot();
  if (!snapshot) return;
  std::vector<AudioVolumeInfo> volumes;
  volumes.push_back({session->identity().userId, Volume(snapshot->uplink.audioLevel), true});
  session->withMedia([&](const ChannelSession::MediaState& media) {
    for (const auto& [userId, remote] : media.remoteMedia) {
      const auto found = snapshot->remotes.find(userId);
      const int32_t volume =
          found != snapshot->remotes.end() ? Volume(found->second.audioLevel) : 0;
      volumes.push_back({userId, volume, false});
    }
  });
  if (!context_.events().hasEventHandler(session)) return;
  context_.events().postEvent(session, [volumes](IEngineEventHandler* h) {
    h->onAudioVolumeIndication(volumes);
  });
}

void CallMonitorImpl::setLocalAudioState(const SessionPtr& session, LocalAudioState state,
                                         LocalAudioStateReason reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
    SessionMonitorState& m = media.monitor;
    if (m.localAudioState == state && m.localAudioReason == reason) return false;
    m.localAudioState = state;
    m.localAudioReason = reason;
    return true;
  });
  if (!changed) return;
  if (state == LOCAL_AUDIO_STATE_UNAVAILABLE) {
    RTC_LOG(LS_WARNING) << "Local audio UNAVAILABLE, reason=" << static_cast<int32_t>(reason);
  } else {
    RTC_LOG(LS_INFO) << "Local audio state -> " << static_cast<int32_t>(state)
                     << " reason=" << static_cast<int32_t>(reason);
  }
  if (!context_.events().hasEventHandler(session)) return;
  context_.events().postEvent(session, [state, reason](IEngineEventHandler* h) {
    h->onLocalAudioStateChanged(state, reason);
  });
}

}  // namespace orvan
