#include "engine/sessions/group_call_setup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/calls/call_session.h"
#include "engine/core/control_thread.h"
#include "engine/dispatch/admin_control.h"
#include "engine/dispatch/remote_control.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/events/engine_events.h"
#include "engine/group_session_controller.h"
#include "engine/media/local_audio.h"
#include "engine/media/media_router.h"
#include "engine/media/remote_media.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/screenshare/screen_share.h"
#include "engine/sessions/channel_session.h"
#include "engine/views/video_views.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "orvan/streaming_types.h"
#include "platform/video_capturer.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int32_t kDefaultFps = 30;
constexpr int32_t kDefaultBitrateBps = 1'200'000;
constexpr int32_t kAudioBitrate = 128'000;
constexpr int32_t kAudioSampleRate = 44'100;
constexpr int32_t kCameraBusy = 2;
constexpr int32_t kCameraPermissionDenied = 3;

LocalVideoStateReason CameraReason(int32_t code) {
  if (code == kCameraBusy) return LOCAL_VIDEO_REASON_DEVICE_BUSY;
  if (code == kCameraPermissionDenied) return LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
  return LOCAL_VIDEO_REASON_NO_PERMISSION;
}

}  // namespace

StreamConfig GroupCallSetup::PublishConfig(const VideoEncoderConfig& encoder, bool lowStream,
                                           int32_t lowWidth, int32_t lowHeight, int32_t lowFps,
                                           int32_t lowKbps, const std::string& hostHeader) {
  StreamConfig config;
  config.width = encoder.width;
  config.height = encoder.height;
  config.fps = encoder.frameRate > 0 ? encoder.frameRate : kDefaultFps;
  config.videoBitrate = encoder.bitrate > 0 ? encoder.bitrate : kDefaultBitrateBps;
  if (encoder.minBitrate >= 1) config.minVideoBitrateKbps = encoder.minBitrate / 1000;
  if (encoder.maxBitrate >= 1) config.maxVideoBitrateKbps = encoder.maxBitrate / 1000;
  config.lowStreamEnabled = lowStream;
  config.lowStreamReserved = true;
  config.lowStreamWidth = lowWidth;
  config.lowStreamHeight = lowHeight;
  if (lowFps >= 1) config.lowStreamFps = lowFps;
  if (lowKbps >= 1) config.lowStreamBitrate = lowKbps * 1000;
  config.audioBitrate = kAudioBitrate;
  config.audioSampleRate = kAudioSampleRate;
  config.stereo = true;
  config.vhost = hostHeader;
  return config;
}

void GroupCallSetup::applyPublishLimit(const SessionPtr& session, const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  int64_t limit = 0;
  const auto features = payload.find("features");
  if (features != payload.end() && features->is_object()) {
    const auto value = features->find("publishLimit");
    if (value != features->end() && value->is_number_integer()) {
      limit = std::clamp<int64_t>(value->get<int64_t>(), 0, INT32_MAX);
    }
  }
  session->setPublishLimit(static_cast<int32_t>(limit));
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] 会议推流上限 "
                   << (limit == 0 ? std::string("不限") : std::to_string(limit))
                   << ",JOIN publishing=" << (session->joinedAsPublisher() ? 1 : 0)
                   << " 推流开关=" << (session->publishStream() ? 1 : 0);
}

void GroupCallSetup::settlePublish(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  IAdminControl& admin = context_.adminControl();
  if (!session->publishStream()) {
    admin.setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_DEFAULT);
    return;
  }
  if (session->joinedAsPublisher()) {
    admin.setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
    return;
  }
  session->nextPublishGeneration();
  if (session->callType() != GROUP || !session->inChannel()) return;
  if (session->publishLimit() > 0) {
    admin.setPublishState(session, PUBLISH_STATE_REQUESTED, PUBLISH_REASON_DEFAULT);
  } else {
    admin.setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
  }
  context_.remoteControl().sendCameraState(session);
}

void GroupCallSetup::setUp(const SessionPtr& session, const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::shared_ptr<GroupSessionController> group = context_.createGroupController();
  if (auto previous = session->takeGroup()) previous->dispose();
  session->setGroup(group);

  group->setSubscribeEdge(context_.pullEdgeAddress());
  context_.media().applyRemoteMediaOptions(session);
  context_.media().applyScreenShareToSessions();
  context_.publishStatsTargets();
  installCallbacks(session, *group);

  // With this session in channel the engine's camera is no longer wanted:
  // it stops here and the group publisher gets the camera.
  context_.media().applyCameraDevices();
  context_.localAudio().applyEffectiveLocalAudio(session);
  group->setPublishVideoEnabled(context_.media().videoOut(session));
  settlePublish(session);

  const std::string publishUrl = safeString(payload, "publishUrl", "");
  if (!publishUrl.empty()) {
    const DualStreamSettings dual = context_.remoteMedia().dualStream();
    const StreamConfig config =
        PublishConfig(context_.videoEncoderConfig(), session->lowStream(), dual.width, dual.height,
                      dual.fps, dual.bitrateKbps, safeString(payload, "hostHeader", ""));
    // The publisher opens the camera itself: a capture still running here
    // (started outside the engine's routing) would hold the device.
    if (IVideoCapturer* camera = context_.media().cameraCapturer(); camera && camera->isCapturing()) {
      RTC_LOG(LS_INFO) << "Releasing engine camera for the group publisher";
      camera->stopCapture();
    }
    if (!group->startPublishing(publishUrl, config, nullptr)) {
      RTC_LOG(LS_ERROR) << "Failed to start group publishing";
      context_.events().notifyError(session, ERR_INTERNAL_ERROR, "Group publish failed");
    } else if (const std::shared_ptr<IVideoRenderer> preview = context_.views().localRenderer()) {
      group->setLocalPreview(preview);
    }
  }
  addKnownParticipants(session, *group);
}

void GroupCallSetup::installCallbacks(const SessionPtr& session, GroupSessionController& group) {
  IEngineContext* context = &context_;
  std::weak_ptr<ChannelSession> weak = session;

  // The session's connection state is "engine_ctrl"'s to change.
  group.setUplinkStateCallback([context, weak](ConnectionState state) {
    context->postControl([context, weak, state] {
      if (const SessionPtr s = weak.lock()) context->peers().updateLocalConnectionState(s, state);
    });
  });
  group.setSubscribeStateCallback(
      [context, weak](const std::string& userId, RemoteStreamState state, int32_t reason) {
        const SessionPtr s = weak.lock();
        if (!s || !context->events().hasEventHandler(s)) return;
        context->events().postEvent(s, [userId, state, reason](IEngineEventHandler* handler) {
          handler->onStreamStateChanged(userId, state, reason, "");
        });
      });
  group.setCameraErrorCallback([context, weak](int32_t code, const std::string& message) {
    context->postControl([context, weak, code, message] {
      const SessionPtr s = weak.lock();
      if (!s) return;
      RTC_LOG(LS_ERROR) << "[" << s->connectionId() << "] camera failed in group call: " << message;
      context->media().setLocalVideoState(s, LOCAL_VIDEO_STATE_FAILED, CameraReason(code));
    });
  });
  group.setRemoteFrameHook([context](const std::string& userId,
                                     const std::shared_ptr<IVideoFrame>& frame) {
    return context->screenShare().onRemoteVideoFrame(userId, frame);
  });
  group.setAutoSubscribeHook([context, weak](const std::string& userId, AutoSubscribeEvent event) {
    context->postControl([context, weak, userId, event] {
      const SessionPtr s = weak.lock();
      if (!s) return;
      switch (event) {
        case AUTO_SUBSCRIBE_BOUND:
          context->remoteMedia().setSubscribeState(s, userId, SUBSCRIBE_STATE_SUBSCRIBED,
                                                   SUBSCRIBE_REASON_SUBSCRIBED);
          break;
        case AUTO_SUBSCRIBE_MEDIA_CHANGED:
          context->remoteMedia().setSubscribeState(s, userId, SUBSCRIBE_STATE_NOT_SUBSCRIBED,
                                                   SUBSCRIBE_REASON_STREAM_STOPPED);
          break;
        case AUTO_SUBSCRIBE_PUBLISH_CHANGED:
          context->remoteMedia().setSubscribeState(s, userId, SUBSCRIBE_STATE_NOT_SUBSCRIBED,
                                                   SUBSCRIBE_REASON_STREAM_FAILED);
          break;
      }
    });
  });
  group.setSlotBindResultHook([context, weak](int32_t slot, const std::string& stream, bool ok,
                                              int32_t status, bool reapplied) {
    context->postControl([context, weak, slot, stream, ok, status, reapplied] {
      const SessionPtr s = weak.lock();
      if (!s) return;
      const auto current = s->group();
      if (!current) return;
      const std::string userId = current->applySlotBindResult(slot, stream, ok);
      if (userId.empty()) return;
      if (!ok) {
        RTC_LOG(LS_WARNING) << "[" << s->connectionId() << "] 订阅 " << userId
                            << " 被服务端拒绝 HTTP " << status;
        context->remoteMedia().setSubscribeState(s, userId, SUBSCRIBE_STATE_NOT_SUBSCRIBED,
                                                 SUBSCRIBE_REASON_REJECTED);
        return;
      }
      context->remoteMedia().setSubscribeState(
          s, userId, SUBSCRIBE_STATE_SUBSCRIBED,
          reapplied ? SUBSCRIBE_REASON_SUBSCRIBED : SUBSCRIBE_REASON_SLOT_BOUND);
    });
  });
}

void GroupCallSetup::addKnownParticipants(const SessionPtr& session, GroupSessionController& group) {
  if (!session->callSession()) return;
  std::vector<Participant> participants = session->callSession()->getAllParticipants();
  std::sort(participants.begin(), participants.end(),
            [](const Participant& a, const Participant& b) { return a.userId < b.userId; });
  for (const Participant& p : participants) {
    if (p.playUrl.empty() || p.userId == session->userId()) continue;
    group.addParticipant(p.userId, p.playUrl, p.hostHeader, p.lowStream, p.publishing != 0 ? 1 : 0);
    context_.media().applyRemoteMediaOptions(session);
    const auto renderers = session->remoteVideoRenderers();
    const auto renderer = renderers.find(p.userId);
    if (renderer != renderers.end()) group.setParticipantRenderer(p.userId, renderer->second);
  }
}

}  // namespace orvan
