#include "qoe/qoe_failure_context.h"

#include "qoe/qoe_session.h"

namespace orvan::qoe {
namespace {

void putStr(QoeFields& f, const char* key, const std::string& v) {
  if (!v.empty()) f.put(key, v);
}

void putNum(QoeFields& f, const char* key, const std::optional<int64_t>& v) {
  if (v) f.put(key, *v);
}

std::string networkError(QoeSessionType type) {
  if (type == QoeSessionType::kRtcPush) return "WHIP_NETWORK_ERROR";
  if (type == QoeSessionType::kRtcPull) return "WHEP_NETWORK_ERROR";
  return "CONNECT_FAILED";
}

}  // namespace

std::string QoeFailureContext::wireErrorCode(int32_t sdkError, QoeSessionType type) {
  switch (sdkError) {
    case 1: case 3: case 4: case 5: case 6: return "INVALID_STATE";
    case 2: return "INITIALIZATION_FAILED";
    case 7: return "LOCAL_PUBLISH_FAILED";
    case 100: case 104: return networkError(type);
    case 101:
      if (type == QoeSessionType::kRtcCall) return "ICE_FAILED";
      if (type == QoeSessionType::kRtcPush) return "WHIP_NETWORK_ERROR";
      if (type == QoeSessionType::kRtcPull) return "WHEP_NETWORK_ERROR";
      return "RTMP_CONNECTION_CLOSED";
    case 102: return "CONNECT_TIMEOUT";
    case 103: return "SIGNALING_FAILED";
    case 200: case 201: case 202: case 203: case 204: return "LOCAL_PUBLISH_FAILED";
    case 205:
      return type == QoeSessionType::kRtmpPush || type == QoeSessionType::kRtcPush ? "LOCAL_PUBLISH_FAILED"
                                                                                   : "PLAYBACK_FAILED";
    case 300: return "TOKEN_INVALID";
    case 301: return "TOKEN_EXPIRED";
    case 400: return "ICE_FAILED";
    case 901: return "UNSUPPORTED";
    case 9001: case 9002: return "PLAYBACK_FAILED";
    case 9007: return "STREAM_NOT_FOUND";
    case 9008: return "RECONNECT_FAILED";
    default: return "INTERNAL_ERROR";
  }
}

QoeFailureContext QoeFailureContext::fromSdkError(int32_t sdkError, QoeSessionType sessionType) {
  QoeFailureContext c;
  c.errorCode = wireErrorCode(sdkError, sessionType);
  c.nativeCode = sdkError;
  c.nativeErrorDomain = "OrvanetSDK";
  c.classificationSource = "SDK_ENGINE_CALLBACK";
  return c;
}

QoeFailureContext QoeFailureContext::fromState(const std::string& errorCode, const std::string& phase) {
  QoeFailureContext c;
  c.errorCode = errorCode.empty() ? "INTERNAL_ERROR" : errorCode;
  c.phase = phase;
  c.classificationSource = "SDK_STATE";
  return c;
}

void QoeFailureContext::ensureFailureId() {
  if (failureId.empty()) failureId = generateUuidV4();
}

void QoeFailureContext::applyReconnectRoot(const QoeFailureContext* root) {
  if (root == nullptr) return;
  if (rootErrorCode.empty()) {
    if (!errorCode.empty() && errorCode != "RECONNECT_FAILED") {
      rootErrorCode = errorCode;
    } else if (!root->rootErrorCode.empty()) {
      rootErrorCode = root->rootErrorCode;
    } else {
      rootErrorCode = root->errorCode;
    }
  }
  for (auto [mine, theirs] : {std::pair{&classificationSource, &root->classificationSource},
                              std::pair{&transportDetailCode, &root->transportDetailCode},
                              std::pair{&nativeErrorDomain, &root->nativeErrorDomain},
                              std::pair{&nativeErrorName, &root->nativeErrorName},
                              std::pair{&failureId, &root->failureId},
                              std::pair{&serverRequestId, &root->serverRequestId}}) {
    if (mine->empty()) *mine = *theirs;
  }
  if (!nativeCode) nativeCode = root->nativeCode;
  if (!httpStatus) httpStatus = root->httpStatus;
}

QoeFields QoeFailureContext::eventFields(bool recoverable) const {
  QoeFields f;
  putStr(f, "errorCode", errorCode);
  putStr(f, "rootErrorCode", rootErrorCode);
  putStr(f, "phase", phase);
  f.put("recoverable", recoverable);
  putStr(f, "classificationSource", classificationSource);
  putStr(f, "transportDetailCode", transportDetailCode);
  putStr(f, "nativeErrorDomain", nativeErrorDomain);
  putStr(f, "nativeErrorName", nativeErrorName);
  putNum(f, "nativeCode", nativeCode);
  putNum(f, "httpStatus", httpStatus);
  putNum(f, "reconnectAttempt", reconnectAttempt);
  putStr(f, "failureId", failureId);
  putStr(f, "serverRequestId", serverRequestId);
  return f;
}

QoeFields QoeFailureContext::sessionFields() const {
  QoeFields f;
  putStr(f, "errorCode", errorCode);
  putStr(f, "rootErrorCode", rootErrorCode);
  putStr(f, "errorPhase", phase);
  putStr(f, "transportDetailCode", transportDetailCode);
  putStr(f, "failureId", failureId);
  return f;
}

}  // namespace orvan::qoe
