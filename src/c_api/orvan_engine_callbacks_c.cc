// Engine exports: the callback setters.
#include "c_api/engine_call.h"
#include "c_api/engine_event_bridge.h"
#include "orvan/orvan_c.h"

using namespace orvan;
using namespace orvan::capi;

extern "C" {

int orvan_engine_set_callbacks(OrvanEngineHandle engine, const OrvanEngineEventCallbacks* callbacks) {
  return EngineCall(engine, "orvan_engine_set_callbacks", [&](InteractiveEngineSession& s) {
    s.setEventRecord(callbacks);
    return 0;
  });
}

int orvan_engine_set_callbacks_ex(OrvanEngineHandle engine, const char* connection_id,
                                  const OrvanEngineEventCallbacks* callbacks) {
  return EngineCall(engine, "orvan_engine_set_callbacks_ex", [&](InteractiveEngineSession& s) {
    if (connection_id == nullptr) return kBadArgument;
    const std::string id = connection_id;
    EngineEventBridge* handler = s.connectionHandler(id.empty() ? "default" : id, callbacks);
    return static_cast<int>(s.engine().setEventHandlerEx(id, handler));
  });
}

int orvan_engine_set_peer_server_callbacks(OrvanEngineHandle engine, const OrvanPeerServerCallbacks* callbacks) {
  return EngineCall(engine, "orvan_engine_set_peer_server_callbacks", [&](InteractiveEngineSession& s) {
    s.setPeerServerRecord(callbacks);
    return 0;
  });
}

int orvan_engine_set_data_callback(OrvanEngineHandle engine, OrvanDataCallback callback, void* user_data) {
  return EngineCall(engine, "orvan_engine_set_data_callback", [&](InteractiveEngineSession& s) {
    s.setDataCallback(callback, user_data);
    return 0;
  });
}

int orvan_engine_set_input_event_callback(OrvanEngineHandle engine, OrvanInputEventCallback callback,
                                          void* user_data) {
  return EngineCall(engine, "orvan_engine_set_input_event_callback", [&](InteractiveEngineSession& s) {
    s.setInputEventCallback(callback, user_data);
    return 0;
  });
}

int orvan_engine_set_member_arrival_callback(OrvanEngineHandle engine, OrvanMemberArrivalCallback callback,
                                             void* user_data) {
  return EngineCall(engine, "orvan_engine_set_member_arrival_callback", [&](InteractiveEngineSession& s) {
    s.setMemberArrivalCallback(callback, user_data);
    return 0;
  });
}

int orvan_engine_set_remote_video_frame_callback(OrvanEngineHandle engine, OrvanRemoteVideoFrameCallback callback,
                                                 void* user_data) {
  return EngineCall(engine, "orvan_engine_set_remote_video_frame_callback", [&](InteractiveEngineSession& s) {
    s.setRemoteFrameCallback(callback, user_data);
    return 0;
  });
}

}  // extern "C"
