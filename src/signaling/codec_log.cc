#include "signaling/codec_log.h"

#include "internal/webrtc_compat.h"

namespace orvan::internal {

void LogCodecError(const std::string& line) { RTC_LOG(LS_ERROR) << line; }

}  // namespace orvan::internal
