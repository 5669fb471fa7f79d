// Engine exports: life, version, channels and connections.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "c_api/engine_call.h"
#include "c_api/engine_event_bridge.h"
#include "c_api/field_trials.h"
#include "c_api/remote_config_start.h"
#include "orvan/orvan_c.h"

namespace orvan::capi {

int CopyText(const std::string& text, char* buffer, int size) {
  if (buffer != nullptr && size > 0) {
    const size_t length = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
  }
  return static_cast<int>(text.size() + 1);
}

namespace {

ChannelMediaOptions ToOptions(const OrvanChannelMediaOptions* options) {
  OrvanChannelMediaOptions c;
  if (options != nullptr) {
    c = *options;
  } else {
    orvan_channel_media_options_init(&c);
  }
  ChannelMediaOptions out;
  out.publishAudio = c.publish_audio != 0;
  out.publishVideo = c.publish_video != 0;
  out.publishStream = c.publish_stream != 0;
  out.subscribeRemoteAudio = c.subscribe_remote_audio != 0;
  out.subscribeRemoteVideo = c.subscribe_remote_video != 0;
  out.autoSubscribeAudio = c.auto_subscribe_audio != 0;
  out.autoSubscribeVideo = c.auto_subscribe_video != 0;
  out.separateScreenTrack = c.separate_screen_track != 0;
  out.reserved = 0;
  return out;
}

CallType ToCallType(int callType) {
  if (callType == ONE_TO_ONE) return ONE_TO_ONE;
  if (callType == MESH) return MESH;
  return GROUP;
}

// The session's own bookkeeping names the default connection "default"; the
// engine gets the id as the caller gave it.
std::string ConnectionKey(const std::string& connectionId) {
  return connectionId.empty() ? "default" : connectionId;
}

}  // namespace
}  // namespace orvan::capi

using namespace orvan;
using namespace orvan::capi;

extern "C" {

const char* orvan_get_version(void) { return "3.0.3.3"; }

OrvanEngineHandle orvan_engine_create(void) {
  std::shared_ptr<InteractiveEngineSession> session;
  try {
    EnsureWebRtcFieldTrials();
    session = InteractiveEngineSession::create();
    const uint64_t handle = EngineHandleTable::instance().add(session, session->selfEntry());
    if (handle == 0) throw std::runtime_error("engine handle table full");
    return reinterpret_cast<OrvanEngineHandle>(static_cast<uintptr_t>(handle));
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "orvan_engine_create: " << e.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_engine_create failed";
  }
  if (session) {
    const SessionRef<InteractiveEngineSession> entry = session->selfEntry();
    abandonUnpublished(session, entry);
  }
  return nullptr;
}

int orvan_engine_initialize(OrvanEngineHandle engine, const OrvanEngineConfig* config) {
  return EngineCall(engine, "orvan_engine_initialize", [&](InteractiveEngineSession& s) {
    if (config == nullptr) return kBadArgument;
    // QoE takes its policy from the first answer on.
    StartRemoteConfigRefresher();
    EngineConfig out;
    out.appId = Text(config->app_id);
    out.signalingURL = Text(config->signaling_url);
    out.logLevel = config->log_level;
    out.logPath = Text(config->log_path);
    out.logMaxFileSizeMB = config->log_max_file_size_mb;
    out.enableTarvik = config->enable_proxy != 0;
    out.tarvikAppKey = Text(config->proxy_app_key);
    out.tarvikRsName = Text(config->proxy_route_name);
    for (int32_t i = 0; config->ice_servers != nullptr && i < config->ice_server_count; ++i) {
      const OrvanIceServer& server = config->ice_servers[i];
      if (server.url == nullptr) continue;
      out.iceServers.push_back({server.url, Text(server.username), Text(server.credential)});
    }
    return static_cast<int>(s.engine().initialize(out));
  });
}

void orvan_engine_destroy(OrvanEngineHandle engine) {
  try {
    destroyHandle<EngineHandleTable>(ToHandle(engine), "engine");
  } catch (...) {
    RTC_LOG(LS_ERROR) << "orvan_engine_destroy failed";
  }
}

OrvanChannelMediaOptions* orvan_channel_media_options_init(OrvanChannelMediaOptions* options) {
  if (options == nullptr) return options;
  options->publish_audio = 1;
  options->publish_video = 1;
  options->publish_stream = 1;
  options->subscribe_remote_audio = 1;
  options->subscribe_remote_video = 1;
  options->auto_subscribe_audio = 1;
  options->auto_subscribe_video = 1;
  options->separate_screen_track = 0;
  return options;
}

int orvan_engine_join_channel(OrvanEngineHandle engine, const char* channel_id, const char* user_id,
                              const char* token, int call_type, const OrvanChannelMediaOptions* options) {
  return EngineCall(engine, "orvan_engine_join_channel", [&](InteractiveEngineSession& s) {
    if (channel_id == nullptr) return kBadArgument;
    s.qoe().recordJoin("default", call_type, Text(token));
    s.qoe().beginJoin("default", channel_id, Text(user_id));
    const int result = s.engine().joinChannel(channel_id, Text(user_id), Text(token),
                                              ToCallType(call_type), ToOptions(options));
    if (result != 0) s.qoe().failJoin("default", result);
    return result;
  });
}

int orvan_engine_join_channel_ex(OrvanEngineHandle engine, const char* connection_id, const char* channel_id,
                                 const char* user_id, const char* token, int call_type,
                                 const OrvanChannelMediaOptions* options,
                                 const OrvanEngineEventCallbacks* callbacks) {
  return EngineCall(engine, "orvan_engine_join_channel_ex", [&](InteractiveEngineSession& s) {
    if (connection_id == nullptr || channel_id == nullptr) return kBadArgument;
    const std::string key = ConnectionKey(connection_id);
    s.engine().setEventHandlerEx(connection_id, nullptr);
    EngineEventBridge* handler = s.connectionHandler(key, callbacks);
    s.qoe().recordJoin(key, call_type, Text(token));
    s.qoe().beginJoin(key, channel_id, Text(user_id));
    const int result = s.engine().joinChannelEx(connection_id, channel_id, Text(user_id), Text(token),
                                                ToCallType(call_type), ToOptions(options), handler);
    if (result != 0) s.qoe().failJoin(key, result);
    return result;
  });
}

int orvan_engine_leave_channel(OrvanEngineHandle engine) {
  return EngineCall(engine, "orvan_engine_leave_channel",
                    [&](InteractiveEngineSession& s) { return static_cast<int>(s.engine().leaveChannel()); });
}

int orvan_engine_leave_channel_ex(OrvanEngineHandle engine, const char* connection_id) {
  return EngineCall(engine, "orvan_engine_leave_channel_ex", [&](InteractiveEngineSession& s) {
    if (connection_id == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().leaveChannelEx(connection_id));
  });
}

int orvan_engine_update_channel_media_options_ex(OrvanEngineHandle engine, const char* connection_id,
                                                 const OrvanChannelMediaOptions* options) {
  return EngineCall(engine, "orvan_engine_update_channel_media_options_ex", [&](InteractiveEngineSession& s) {
    if (options == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().updateChannelMediaOptions(ToOptions(options), Text(connection_id)));
  });
}

int orvan_engine_get_channel_media_options_ex(OrvanEngineHandle engine, const char* connection_id,
                                              OrvanChannelMediaOptions* options) {
  return EngineCall(engine, "orvan_engine_get_channel_media_options_ex", [&](InteractiveEngineSession& s) {
    if (options == nullptr) return kBadArgument;
    // Outside a channel the engine hands back defaults, not a connection's
    // options: a caller must not take them for what it joined with.
    if (!s.engine().isInChannel(Text(connection_id))) return static_cast<int>(ERR_NOT_IN_CHANNEL);
    const ChannelMediaOptions o = s.engine().getChannelMediaOptions(Text(connection_id));
    *options = {o.publishAudio, o.publishVideo, o.publishStream, o.subscribeRemoteAudio,
                o.subscribeRemoteVideo, o.autoSubscribeAudio, o.autoSubscribeVideo, o.separateScreenTrack};
    return 0;
  });
}

int orvan_engine_get_participants_ex(OrvanEngineHandle engine, const char* connection_id,
                                     OrvanParticipant* participants, int capacity) {
  return EngineValue(engine, "orvan_engine_get_participants_ex", [&](InteractiveEngineSession& s) {
    const auto list = s.engine().getParticipants(Text(connection_id));
    if (participants != nullptr && capacity > 0) {
      const size_t n = std::min(list.size(), static_cast<size_t>(capacity));
      for (size_t i = 0; i < n; ++i) {
        participants[i] = OrvanParticipant{};
        CopyFixed(list[i].userId, participants[i].user_id);
        // The engine reports a participant's subscribe state; a listed
        // participant publishes.
        participants[i].subscribed = list[i].state == SUBSCRIBE_STATE_SUBSCRIBED;
        participants[i].publishing = 1;
      }
    }
    return static_cast<int>(list.size());
  });
}

int orvan_engine_get_publish_state_ex(OrvanEngineHandle engine, const char* connection_id) {
  return EngineValue(engine, "orvan_engine_get_publish_state_ex", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().getPublishState(Text(connection_id)));
  });
}

int orvan_engine_get_conference_publish_limit_ex(OrvanEngineHandle engine, const char* connection_id) {
  return EngineValue(engine, "orvan_engine_get_conference_publish_limit_ex", [&](InteractiveEngineSession& s) {
    return static_cast<int>(s.engine().getConferencePublishLimit(Text(connection_id)));
  });
}

int orvan_engine_is_in_channel_ex(OrvanEngineHandle engine, const char* connection_id) {
  return EngineValue(engine, "orvan_engine_is_in_channel_ex", [&](InteractiveEngineSession& s) {
    return s.engine().isInChannel(Text(connection_id)) ? 1 : 0;
  });
}

int orvan_engine_get_channel_id_ex(OrvanEngineHandle engine, const char* connection_id, char* buffer, int size) {
  return EngineValue(engine, "orvan_engine_get_channel_id_ex", [&](InteractiveEngineSession& s) {
    return CopyText(s.engine().getChannelId(Text(connection_id)), buffer, size);
  });
}

int orvan_engine_get_user_id_ex(OrvanEngineHandle engine, const char* connection_id, char* buffer, int size) {
  return EngineValue(engine, "orvan_engine_get_user_id_ex", [&](InteractiveEngineSession& s) {
    return CopyText(s.engine().getUserId(Text(connection_id)), buffer, size);
  });
}

int orvan_engine_get_connection_ids(OrvanEngineHandle engine, char* buffer, int size) {
  return EngineValue(engine, "orvan_engine_get_connection_ids", [&](InteractiveEngineSession& s) {
    const std::vector<std::string> ids = s.engine().connectionIds();
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    CopyText(joined, buffer, size);
    return static_cast<int>(ids.size());
  });
}

int orvan_engine_renew_token(OrvanEngineHandle engine, const char* token) {
  return orvan_engine_renew_token_ex(engine, nullptr, token);
}

int orvan_engine_renew_token_ex(OrvanEngineHandle engine, const char* connection_id, const char* token) {
  return EngineCall(engine, "orvan_engine_renew_token_ex", [&](InteractiveEngineSession& s) {
    if (token == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().renewToken(token, 0, Text(connection_id)));
  });
}

int orvan_engine_kick_user_ex(OrvanEngineHandle engine, const char* connection_id, const char* user_id) {
  return EngineCall(engine, "orvan_engine_kick_user_ex", [&](InteractiveEngineSession& s) {
    if (user_id == nullptr) return kBadArgument;
    return static_cast<int>(s.engine().kickUser(user_id, Text(connection_id)));
  });
}

}  // extern "C"
