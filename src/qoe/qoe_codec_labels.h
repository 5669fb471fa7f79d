// The small vocabulary the binders describe codecs, decoders and streams
// with, and the decoder telemetry of one QoE session.
#pragma once

#include <optional>
#include <string>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

class QoeSession;

bool isRealImplName(const std::string& name);
bool isHardwareImpl(const std::string& name);
std::string normalizeDecoderFallbackReason(const std::string& text);
std::string normalizeCodecName(const std::string& text);
std::string composeCodecLabel(const std::string& codec, const std::string& label);
std::string decoderLabel(const std::string& name, bool encoder);
std::string sanitizeStreamId(std::string text);
void putMemoryMb(QoeFields& fields, std::optional<double> value);
void putNetworkType(QoeFields& fields, const std::string& text);

// Which video decoder a session uses; used under its binder's lock.
class QoeDecoderTelemetry {
 public:
  // True when a decoder name is known afterwards.
  bool update(QoeSession* session, const std::string& name, const std::string& fallback,
              const std::string& strategy);
  void clear();

 private:
  std::string decoderName_;
  std::string fallbackReason_;
  bool reported_ = false;
};

}  // namespace orvan::qoe
