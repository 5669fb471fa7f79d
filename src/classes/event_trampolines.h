// The C functions installed in the C callback records on behalf of the engine
// classes. Each runs on the SDK thread that raised the event, converts the C
// arguments while they are valid, finds the handler through the record's
// user_data (a CallbackTarget) and queues the handler's call on the main
// queue. No handler ever runs on an SDK thread.
#ifndef ORVAN_CLASSES_EVENT_TRAMPOLINES_H_
#define ORVAN_CLASSES_EVENT_TRAMPOLINES_H_

#include "orvan/orvan_c.h"
#include "orvan/orvan_rtc_callbacks.h"

namespace orvan::internal {

// A record with `userData` and the function of every handler `callbacks`
// has; null callbacks give a record without functions.
OrvanEngineEventCallbacks EventRecord(const OrvanRTCCallbacksObjc* callbacks, void* userData);
OrvanPeerServerCallbacks PeerServerRecord(const OrvanRTCPeerCallbacksObjc& callbacks, void* userData);

void DataTrampoline(void* userData, const char* fromUser, const uint8_t* data, int length);
void InputEventTrampoline(void* userData, const char* fromUser, int type, const void* event);
void MemberArrivalTrampoline(void* userData, const char* user);

}  // namespace orvan::internal

#endif  // ORVAN_CLASSES_EVENT_TRAMPOLINES_H_
