// A classified failure in the fixed vocabulary of wire error codes, with a
// failure id that ties the error event, the failed event and the session end
// together, and the chaining of a reconnect failure to its root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

struct QoeFailureContext {
  std::string errorCode = "INTERNAL_ERROR";
  std::string rootErrorCode;
  std::string phase;
  std::string classificationSource;
  std::string transportDetailCode;
  std::string nativeErrorDomain;
  std::string nativeErrorName;
  std::optional<int64_t> nativeCode;
  std::optional<int64_t> httpStatus;
  std::optional<int64_t> reconnectAttempt;
  std::string failureId;
  std::string serverRequestId;

  static std::string wireErrorCode(int32_t sdkError, QoeSessionType sessionType);
  static QoeFailureContext fromSdkError(int32_t sdkError, QoeSessionType sessionType);
  static QoeFailureContext fromState(const std::string& errorCode, const std::string& phase);

  void ensureFailureId();
  void applyReconnectRoot(const QoeFailureContext* root);
  QoeFields eventFields(bool recoverable) const;
  QoeFields sessionFields() const;
};

}  // namespace orvan::qoe
