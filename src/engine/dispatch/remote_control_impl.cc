// CONTROL both ways: what the local user sends in a session, announced to the
// other members, and a remote member's announcement turned into remote media
// state and events.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/sessions/channel_session.h"
#include "engine/dispatch/remote_control_impl.h"
#include "engine/core/control_thread.h"
#include "engine/dispatch/admin_control.h"
#include "engine/dispatch/participants.h"
#include "engine/group_session_controller.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/media/local_audio.h"
#include "engine/media/media_router.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int32_t kLocalVideoSourceScreen = 1;
constexpr char kSourceCamera[] = "camera";
constexpr char kSourceScreen[] = "screen";
constexpr char kOffReasonUser[] = "user";
constexpr char kOffReasonBackground[] = "background";
constexpr char kOffReasonUnavailable[] = "unavailable";

bool IsScreenSource(const std::string& source) {
  return source == "screen" || source == "SCREEN";
}

RemoteMediaStateReason VideoOffReason(const std::string& word) {
  if (word == kOffReasonBackground) return REMOTE_REASON_REMOTE_IN_BACKGROUND;
  if (word == kOffReasonUnavailable) return REMOTE_REASON_REMOTE_UNAVAILABLE;
  return REMOTE_REASON_REMOTE_STOPPED;
}

// 1 or 0 for a JSON boolean member, -1 otherwise.
int32_t TriState(const json& payload, const char* key) {
  if (!payload.is_object()) return -1;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

// What a member's CONTROL announced, and what of it changed.
struct Announcement {
  bool videoChanged = false;
  bool audioChanged = false;
  bool screenChanged = false;
  bool video = false;
  bool audio = false;
  bool screen = false;
  RemoteMediaStateReason offReason = REMOTE_REASON_REMOTE_STOPPED;
};

// Records the announced flags in the member's remote media state. Throws
// nlohmann::json::type_error for an `audio` or `video` that is not a boolean.
Announcement RecordAnnouncement(ChannelSession& session, const std::string& from,
                                const json& payload, int64_t now) {
  Announcement out;
  session.withMedia([&](ChannelSession::MediaState& media) {
    ChannelSession::RemoteMediaState& state = media.remoteMediaFor(from, now);
    if (!payload.is_object()) return;
    if (const auto it = payload.find("video"); it != payload.end()) {
      out.video = it->get<bool>();
      out.videoChanged = !state.videoAnnounced || state.videoEnabled != out.video;
      state.videoEnabled = out.video;
      state.videoAnnounced = true;
      state.videoOffReason = out.video ? REMOTE_REASON_REMOTE_STARTED
                                       : VideoOffReason(safeString(payload, "videoOffReason",
                                                                   kOffReasonUser));
      out.offReason = state.videoOffReason;
    }
    if (const auto it = payload.find("audio"); it != payload.end()) {
      out.audio = it->get<bool>();
      out.audioChanged = !state.audioAnnounced || state.audioEnabled != out.audio;
      state.audioEnabled = out.audio;
      state.audioAnnounced = true;
    }
    const std::string source = safeString(payload, "videoSource", "");
    if (!source.empty()) {
      out.screen = IsScreenSource(source);
      out.screenChanged = out.screen != state.screenSource;
      state.screenSource = out.screen;
    }
  });
  return out;
}

// The application's events for what changed, video, audio, then screen sharing.
void PostAnnouncement(IEngineEvents& events, const std::shared_ptr<ChannelSession>& session,
                      const std::string& from, const Announcement& announced) {
  if (announced.videoChanged) {
    events.postEvent(session, [from, video = announced.video](IEngineEventHandler* handler) {
      handler->onRemoteVideoEnabled(from, video);
    });
  }
  if (announced.audioChanged) {
    events.postEvent(session, [from, audio = announced.audio](IEngineEventHandler* handler) {
      handler->onRemoteAudioEnabled(from, audio);
    });
  }
  if (announced.screenChanged) {
    const ScreenShareState share =
        announced.screen ? SCREEN_SHARE_STATE_SCREEN : SCREEN_SHARE_STATE_CAMERA;
    events.postEvent(session, [from, share](IEngineEventHandler* handler) {
      handler->onRemoteScreenShareStateChanged(from, share);
    });
  }
}

}  // namespace

RemoteControlImpl::RemoteControlImpl(IEngineContext& context) : context_(context) {}

bool RemoteControlImpl::micGainZero() const {
  return context_.audioSourceType() == AUDIO_SOURCE_MIXED && !context_.microphoneEnabled();
}

bool RemoteControlImpl::audioOut(const SessionPtr& session) const {
  return context_.localAudio().audioOut(session);
}

void RemoteControlImpl::sendCameraState(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || !session->signaling() || !session->joinAccepted()) return;
  bool audio = audioOut(session);
  const bool group = session->callType() == GROUP;
  const bool cameraEnabled = context_.media().cameraEnabled();
  bool cameraCandidate = cameraEnabled && !context_.media().screenReplacesCamera();
  if (cameraCandidate && group) cameraCandidate = session == context_.media().groupCameraOwner();

  bool permitted = false;
  int32_t source = 0;
  LocalVideoState localState = LOCAL_VIDEO_STATE_STOPPED;
  LocalVideoStateReason localReason = LOCAL_VIDEO_REASON_OK;
  session->withMedia([&](const ChannelSession::MediaState& media) {
    permitted = media.videoAllowed;
    localState = media.localVideoState;
    localReason = media.localVideoReason;
  });
  source = context_.media().localVideoSource();
  const bool publishVideo = session->publishVideo();
  bool video = false;
  std::string offReason = kOffReasonUser;
  if (source == kLocalVideoSourceScreen) {
    video = permitted && publishVideo;
  } else {
    const bool cameraFailed = cameraEnabled && localState == LOCAL_VIDEO_STATE_FAILED;
    video = cameraCandidate && !cameraFailed && permitted && publishVideo;
    if (!video && cameraFailed) {
      offReason = localReason == LOCAL_VIDEO_REASON_IN_BACKGROUND ? kOffReasonBackground
                                                                  : kOffReasonUnavailable;
    }
  }
  const std::string sourceText = source == kLocalVideoSourceScreen ? kSourceScreen : kSourceCamera;

  if (!group) {
    session->signaling()->sendControl(audio, video, sourceText, offReason, -1,
                                    (audio || video) ? 1 : 0, nullptr);
    return;
  }
  const int lowStream = session->lowStream() ? 1 : 0;
  const bool publish = session->publishStream();
  SignalingClient::Completion completion;
  if (!publish) {
    audio = false;
    video = false;
    offReason = kOffReasonUser;
  } else if (session->publishState() == PUBLISH_STATE_REQUESTED) {
    // The answer comes back on "engine_ctrl" (the client's dispatcher); a
    // session gone meanwhile, or a newer wish, makes it moot.
    std::weak_ptr<ChannelSession> weak = session;
    const uint64_t generation = session->publishGeneration();
    completion = [this, weak, generation](int code, const std::string& message) {
      if (const SessionPtr s = weak.lock()) {
        context_.adminControl().onPublishRequestResult(s, generation, code, message);
      }
    };
  }
  session->signaling()->sendControl(audio, video, sourceText, offReason, lowStream, publish ? 1 : 0,
                                  std::move(completion));
}

void RemoteControlImpl::sendAudioState(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || !session->signaling() || !session->joinAccepted()) return;
  if (session->callType() == GROUP &&
      session->publishState() != PUBLISH_STATE_PUBLISHING) {
    sendCameraState(session);
    return;
  }
  session->signaling()->sendAudioControl(audioOut(session));
}

void RemoteControlImpl::onRemoteControl(const SessionPtr& session, const std::string& from,
                                        const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (from.empty() || from == session->userId()) return;
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) {
    RTC_LOG(LS_ERROR) << "Bad CONTROL payload: not JSON (" << payloadText.size() << " bytes)";
    return;
  }

  const Announcement announced = RecordAnnouncement(*session, from, payload, context_.nowMs());
  const int32_t publishing = applyGroupFlags(session, from, payload);

  RTC_LOG(LS_INFO) << "Remote control from " << from
                   << ": videoChanged=" << (announced.videoChanged ? 1 : 0)
                   << " video=" << (announced.video ? 1 : 0)
                   << " audioChanged=" << (announced.audioChanged ? 1 : 0)
                   << " audio=" << (announced.audio ? 1 : 0) << " publishing=" << publishing;
  if (events().hasEventHandler(session)) PostAnnouncement(events(), session, from, announced);
  if (announced.videoChanged && !announced.video) {
    context_.participants().setRemoteVideoState(session, from, REMOTE_VIDEO_STATE_STOPPED,
                                                announced.offReason);
  }
  if (announced.audioChanged && !announced.audio) {
    context_.participants().setRemoteAudioState(session, from, REMOTE_AUDIO_STATE_STOPPED,
                                                REMOTE_REASON_REMOTE_STOPPED);
  }
}

int32_t RemoteControlImpl::applyGroupFlags(const SessionPtr& session, const std::string& from,
                                           const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool groupCall = session->callType() == GROUP;
  const int32_t lowStream = TriState(payload, "lowStream");
  if (groupCall && lowStream >= 0) {
    if (session->callSession()) {
      if (auto participant = session->callSession()->getParticipant(from);
          participant && participant->lowStream != lowStream) {
        participant->lowStream = lowStream;
        session->callSession()->addOrUpdateParticipant(*participant);
      }
    }
    if (const auto group = session->group()) group->setParticipantLowStream(from, lowStream);
  }
  const int32_t publishing = TriState(payload, "publishing");
  if (groupCall && publishing >= 0) {
    bool publishChanged = false;
    if (session->callSession()) {
      if (auto participant = session->callSession()->getParticipant(from);
          participant && participant->publishing != publishing) {
        publishChanged = true;
        participant->publishing = publishing;
        session->callSession()->addOrUpdateParticipant(*participant);
      }
    }
    if (const auto group = session->group()) group->setParticipantPublishing(from, publishing != 0);
    if (publishChanged && events().hasEventHandler(session)) {
      events().postEvent(session, [from, on = publishing != 0](IEngineEventHandler* handler) {
        handler->onRemotePublishChanged(from, on);
      });
    }
  }
  return publishing;
}

}  // namespace orvan
