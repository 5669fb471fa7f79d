// The frame every engine export runs in: pin the handle (a null, stale or
// dying handle answers 1, or 0 for exports returning a value), run the body
// with the pinned session, turn any exception into 900 (or 0).
#pragma once

#include <cstdint>
#include <string>

#include "c_api/engine_session.h"

namespace orvan::capi {

inline uint64_t ToHandle(OrvanEngineHandle engine) { return reinterpret_cast<uintptr_t>(engine); }

inline constexpr int kBadArgument = 1;
inline constexpr int kCaughtException = 900;

template <typename Body>
int EngineCall(OrvanEngineHandle engine, const char* name, Body&& body) {
  try {
    const std::shared_ptr<InteractiveEngineSession> session = pinHandle<EngineHandleTable>(ToHandle(engine), name);
    if (!session) return kBadArgument;
    return body(*session);
  } catch (...) {
    return kCaughtException;
  }
}

template <typename Body>
int EngineValue(OrvanEngineHandle engine, const char* name, Body&& body) {
  try {
    const std::shared_ptr<InteractiveEngineSession> session = pinHandle<EngineHandleTable>(ToHandle(engine), name);
    if (!session) return 0;
    return body(*session);
  } catch (...) {
    return 0;
  }
}

inline std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Copies min(length, size - 1) bytes and a NUL when there is room; returns the
// size needed.
int CopyText(const std::string& text, char* buffer, int size);
// Copies at most capacity - 1 bytes and always terminates.
template <size_t N>
void CopyFixed(const std::string& text, char (&field)[N]) {
  const size_t length = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, length);
  field[length] = '\0';
}

}  // namespace orvan::capi
