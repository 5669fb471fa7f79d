// The boundary of every streaming function of the C interface: pins the
// handle's session for the call, refuses a bad handle, and catches every
// exception (900, or the function's fallback value).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "c_api/engine_call.h"
#include "c_api/streaming_manager_session.h"
#include "orvan/orvan_streaming_c.h"
#include "rtc_base/logging.h"

namespace orvan::capi {

inline uint64_t ToHandle(OrvanStreamingHandle handle) { return reinterpret_cast<uintptr_t>(handle); }

template <typename Body>
int StreamingCall(OrvanStreamingHandle handle, const char* name, Body&& body) {
  try {
    const std::shared_ptr<StreamingManagerSession> session = pinHandle<StreamingHandleTable>(ToHandle(handle), name);
    if (!session) return kBadArgument;
    return body(*session);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << name << ": " << e.what();
    return kCaughtException;
  } catch (...) {
    RTC_LOG(LS_ERROR) << name << ": unknown exception";
    return kCaughtException;
  }
}

// `fallback` on a bad handle or an exception.
template <typename Result, typename Body>
Result StreamingValue(OrvanStreamingHandle handle, const char* name, Result fallback, Body&& body) {
  try {
    const std::shared_ptr<StreamingManagerSession> session = pinHandle<StreamingHandleTable>(ToHandle(handle), name);
    if (!session) return fallback;
    return body(*session);
  } catch (...) {
    RTC_LOG(LS_ERROR) << name << ": unknown exception";
    return fallback;
  }
}

}  // namespace orvan::capi
