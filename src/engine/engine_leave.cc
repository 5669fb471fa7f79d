// Leaving a channel and ending a session: the public leave operations, the
// teardown shared by a user's leave and lost signaling, and the failure report.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"
#include "engine/group_session_controller.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kLeaveReason[] = "CLIENT_LEAVE";
constexpr int kLeaveAnswerWaitMs = 400;
constexpr int kFirstInvalidTokenClose = 4401;
constexpr int kLastInvalidTokenClose = 4405;
constexpr int kReplacedClose = 4409;
constexpr int32_t kAnyDisplay = 1;

// One-shot signal between the LEAVE completion (on the signaling client's
// I/O thread) and "engine_ctrl", which waits for it.
struct LeaveAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    answered.notify_all();
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return answered.wait_until(lock, deadline, [this] { return done; });
  }
};

}  // namespace

ErrorCode InteractiveEngineImpl::leaveChannel() { return leaveChannelEx(kDefaultConnectionId); }

ErrorCode InteractiveEngineImpl::leaveChannelEx(const std::string& connectionId) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  if (!sessions().sessionFor(id)) {
    RTC_LOG(LS_WARNING) << "leaveChannelEx: no such connection: " << id;
    return ERR_INVALID_ARGUMENT;
  }
  postControl([this, id] { leaveChannelExOnCtrl(id); });
  return ERR_OK;
}

void InteractiveEngineImpl::leaveChannelExOnCtrl(const std::string& connectionId) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (const SessionPtr session = sessions().sessionFor(connectionId)) {
    endSessionOnCtrl(session, SESSION_END_USER_LEFT, 0, "", ERR_OK);
  }
}

void InteractiveEngineImpl::endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause,
                                             int32_t reason, const std::string& message,
                                             ErrorCode code) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const bool signalingLost = cause == SESSION_END_SIGNALING_LOST;
  if (!session->inChannel()) {
    const bool wasJoining = session->joining();
    session->setJoining(false);
    if (signalingLost && !session->kicked()) {
      if (session->signaling()) session->signaling()->disconnect();
      reportSessionFailed(session, reason, message, code);
    } else if (!signalingLost && wasJoining) {
      // A leave while the join still connects cancels the join instead of
      // letting it complete after the application was told it left.
      RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Join cancelled by leave";
      if (session->signaling()) session->signaling()->disconnect();
      updateConnectionState(session, CONNECTION_STATE_DISCONNECTED, 0, "");
    } else {
      RTC_LOG(LS_WARNING) << "Not in channel";
    }
    return;
  }

  RTC_LOG(LS_INFO) << "Leaving channel: " << session->channelId()
                   << (signalingLost ? " (signaling lost)" : "");
  session->setJoining(false);
  session->setJoinAccepted(false);

  const bool othersInChannel = anySessionInChannel(session.get());
  if (!othersInChannel) {
    clearStatsTargets();
    stopDurationTimer();
    disposeAllPeerHolders();
  } else if (session->connectionId() == kDefaultConnectionId) {
    disposeAllPeerHolders();
  }

  if (const auto group = session->takeGroup()) {
    group->dispose();
    applyScreenShareToSessions();
    publishStatsTargets();
  }

  if (!othersInChannel) {
    if (screenCapturer_) screenCapturer_->stopCapture();
    releaseWebRTC();
  }

  if (session->signaling()) {
    if (signalingLost) {
      session->signaling()->disconnect();
    } else {
      // The completion runs on the client's I/O thread, so this wait on
      // "engine_ctrl" can end before the deadline.
      auto answer = std::make_shared<LeaveAnswer>();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaveAnswerWaitMs);
      const int sent = session->signaling()->sendLeave(
          kLeaveReason, [answer](int, const std::string&) { answer->signal(); });
      if (sent != 0) {
        RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] LEAVE could not be sent";
      } else if (!answer->waitUntil(deadline)) {
        RTC_LOG(LS_WARNING) << "LEAVE not acknowledged within " << kLeaveAnswerWaitMs
                            << "ms, closing the socket anyway";
      }
      session->signaling()->disconnect();
    }
  }

  if (!othersInChannel && audioDevice_) {
    audioDevice_->stopCapture();
    audioDevice_->stopPlayback();
  }

  const int64_t seconds = session->secondsInChannel();
  sessions().setInChannel(session, false);
  if (!othersInChannel || !screenWantedByAnySession()) pendingHandlers().stopScreenCapture(kAnyDisplay);

  applyEffectiveLocalVideo(session);
  session->clearRemoteVideoRenderers();
  session->withMedia([](ChannelSession::MediaState& media) {
    media.remoteAudioMuted.clear();
    media.remoteVideoMuted.clear();
  });
  if (session->callSession()) session->callSession()->reset();
  session->withMedia([cameraOn = cameraEnabled_.load()](ChannelSession::MediaState& media) {
    media.remoteMedia.clear();
    if (!cameraOn) {
      media.localVideoState = LOCAL_VIDEO_STATE_STOPPED;
      media.localVideoReason = LOCAL_VIDEO_REASON_OK;
    }
    media.localConnectionState = CONNECTION_STATE_DISCONNECTED;
  });
  session->clearCallStats();

  if (signalingLost) {
    reportSessionFailed(session, reason, message, code);
  } else {
    updateConnectionState(session, CONNECTION_STATE_DISCONNECTED, 0, "");
    if (hasEventHandler(session)) {
      postEvent(session, [seconds](IEngineEventHandler* handler) {
        handler->onLeaveChannel(static_cast<int32_t>(seconds));
      });
    }
  }
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Left channel, duration: " << seconds
                   << " seconds";
}

void InteractiveEngineImpl::reportSessionFailed(const SessionPtr& session, int32_t reason,
                                                const std::string& message, ErrorCode code) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (code != ERR_OK) {
    updateConnectionState(session, CONNECTION_STATE_FAILED, code, "");
    notifyError(session, code, message);
    return;
  }
  updateConnectionState(session, CONNECTION_STATE_FAILED, reason, "");
  const bool invalidToken =
      (reason >= kFirstInvalidTokenClose && reason <= kLastInvalidTokenClose) ||
      reason == kReplacedClose;
  const std::string text =
      message.empty() ? "websocket closed, code=" + std::to_string(reason) : message;
  notifyError(session, invalidToken ? ERR_INVALID_TOKEN : ERR_CONNECTION_LOST, text);
}

}  // namespace orvan
