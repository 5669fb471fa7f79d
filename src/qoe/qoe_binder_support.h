// What the three binders share: their clock, the tracker's state under an
// event's own fields, and the small field writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qoe/qoe_fields.h"
#include "qoe/qoe_window.h"

namespace orvan::qoe {

// The binder's clock when it has one, else monotonic milliseconds.
inline int64_t qoeBinderNow(const std::function<int64_t()>& clockFn) {
  if (clockFn) return clockFn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The tracker's current fields with `fields` merged over them.
inline QoeFields qoeWithState(const QoeMediaStateTracker& tracker, const QoeFields& fields) {
  QoeFields f = tracker.currentFields();
  f.merge(fields);
  return f;
}

inline void qoePutInt(QoeFields& f, const std::string& key, const std::optional<int32_t>& v) {
  if (v) f.put(key, static_cast<int64_t>(*v));
}

// The growth of a cumulative counter since `previous`, which takes the new
// value (also when it went down: the new baseline).
inline std::optional<double> qoeCumulativeDelta(const std::optional<double>& value, std::optional<double>& previous) {
  if (!value) return std::nullopt;
  std::optional<double> delta;
  if (previous && *value >= *previous) delta = *value - *previous;
  previous = value;
  return delta;
}

}  // namespace orvan::qoe
