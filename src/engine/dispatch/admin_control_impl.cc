// The policy a server imposes on the local user of a session: publish
// permissions changed by ADMIN_CONTROL (once per revision), and in GROUP
// calls the request-and-grant publish state.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/dispatch/admin_control_impl.h"
#include "engine/core/control_thread.h"
#include "engine/dispatch/publish_permissions.h"
#include "engine/dispatch/remote_control.h"
#include "engine/group_session_controller.h"
#include "engine/dispatch/signaling_json.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr char kDefaultSource[] = "admin_control";
constexpr char kAdminAckApplied[] = "applied";
// The signaling client's answer code for a refused publish request ("publish_full").
constexpr int kPublishFullCode = 1002;
// Answer codes from this value on are the server's refusals; below it, no answer came.
constexpr int kFirstServerErrorCode = 1000;

// A revision "major-minor" or "major": each part read as strtoll reads a
// decimal number; an unreadable major part makes the whole revision 0-0, an
// unreadable minor part 0.
struct Revision {
  int64_t major = 0;
  int64_t minor = 0;

  bool newerThan(const Revision& other) const {
    return major != other.major ? major > other.major : minor > other.minor;
  }
};

bool ReadDecimal(const std::string& text, int64_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

Revision ParseRevision(const std::string& text) {
  const size_t dash = text.find('-');
  Revision revision;
  if (!ReadDecimal(text.substr(0, dash), &revision.major)) return Revision{};
  if (dash != std::string::npos && !ReadDecimal(text.substr(dash + 1), &revision.minor)) {
    revision.minor = 0;
  }
  return revision;
}

// The member as a boolean when present (a type error when it is not one),
// else `current`.
bool PermissionMember(const json& payload, const char* key, bool current) {
  if (!payload.is_object()) return current;
  const auto it = payload.find(key);
  return it == payload.end() ? current : it->get<bool>();
}

}  // namespace

AdminControlImpl::AdminControlImpl(IEngineContext& context) : context_(context) {}

bool AdminControlImpl::isAdminRevisionStale(const SessionPtr& session,
                                            const std::string& revision) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (revision.empty()) return false;
  return session->withMedia([&](ChannelSession::MediaState& media) {
    if (media.adminRevision.empty() ||
        ParseRevision(revision).newerThan(ParseRevision(media.adminRevision))) {
      media.adminRevision = revision;
      return false;
    }
    return true;
  });
}

void AdminControlImpl::handleAdminControl(const SessionPtr& session,
                                          const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return;
  const std::string revision = safeString(payload, "revision", "");
  const std::string commandId = safeString(payload, "commandId", "");

  if (isAdminRevisionStale(session, revision)) {
    RTC_LOG(LS_INFO) << "[Admin] Dropping stale/duplicate ADMIN_CONTROL revision=" << revision
                     << " (re-sending ACK)";
    bool audio = true;
    bool video = true;
    session->withMedia([&](const ChannelSession::MediaState& media) {
      audio = media.audioAllowed;
      video = media.videoAllowed;
    });
    if (session->signaling())
      session->signaling()->sendAdminAck(commandId, audio, video, kAdminAckApplied);
    return;
  }

  bool audio = true;
  bool video = true;
  session->withMedia([&](const ChannelSession::MediaState& media) {
    audio = PermissionMember(payload, "publishAudioAllowed", media.audioAllowed);
    video = PermissionMember(payload, "publishVideoAllowed", media.videoAllowed);
  });
  const std::string source = safeString(payload, "source", kDefaultSource);
  RTC_LOG(LS_INFO) << "[Admin] ADMIN_CONTROL audioAllowed=" << (audio ? 1 : 0)
                   << " videoAllowed=" << (video ? 1 : 0) << " source=" << source
                   << " commandId=" << commandId << " revision=" << revision;
  context_.publishPermissions().applyAdminPermission(session, audio, video, source, true,
                                                    commandId);
}

void AdminControlImpl::onPublishSwitchChanged(const SessionPtr& session, bool on) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  session->nextPublishGeneration();
  if (session->callType() != GROUP || !session->inChannel()) return;
  if (!on) {
    setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_DEFAULT);
  } else if (session->publishLimit() > 0) {
    setPublishState(session, PUBLISH_STATE_REQUESTED, PUBLISH_REASON_DEFAULT);
  } else {
    setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
  }
  context_.remoteControl().sendCameraState(session);
}

void AdminControlImpl::onPublishRequestResult(const SessionPtr& session, uint64_t generation,
                                              int code, const std::string& message) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (generation != session->publishGeneration() ||
      session->publishState() != PUBLISH_STATE_REQUESTED) {
    return;
  }
  const std::string& id = session->connectionId();
  if (code == 0) {
    setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
  } else if (code == kPublishFullCode) {
    RTC_LOG(LS_WARNING) << "[" << id << "] 推流申请被拒:名额已满";
    rejectPublish(session);
  } else if (code < kFirstServerErrorCode) {
    RTC_LOG(LS_WARNING) << "[" << id << "] 推流申请没有回执,等信令重连后重新判定";
  } else {
    RTC_LOG(LS_ERROR) << "[" << id << "] 推流申请被拒: " << message;
    session->nextPublishGeneration();
    session->setPublishStream(false);
    ChannelMediaOptions options = session->options();
    options.publishStream = false;
    session->setOptions(options);
    setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_DEFAULT);
    events().notifyError(session, ERR_SIGNALING_ERROR, message);
  }
}

void AdminControlImpl::rejectPublish(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  session->nextPublishGeneration();
  session->setPublishStream(false);
  ChannelMediaOptions options = session->options();
  options.publishStream = false;
  session->setOptions(options);
  setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_LIMIT_REACHED);
}

void AdminControlImpl::setPublishState(const SessionPtr& session, PublishState state,
                                       PublishStateReason reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session) return;
  if (const auto group = session->group()) {
    group->setPublishGateOpen(state == PUBLISH_STATE_PUBLISHING);
  }
  const int32_t old = session->exchangePublishState(state);
  if (old == state) return;
  RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] 推流状态 " << old << " -> "
                      << static_cast<int32_t>(state) << " reason=" << static_cast<int32_t>(reason);
  if (!events().hasEventHandler(session)) return;
  events().postEvent(session, [state, reason](IEngineEventHandler* handler) {
    handler->onPublishStateChanged(state, reason);
  });
}

}  // namespace orvan
