// Operations whose machinery (peers, media, statistics, the peer
// server) this build does not have: they answer "not supported", getters the
// neutral value, each with one log line.
#include "engine/interactive_engine_impl.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

[[maybe_unused]] ErrorCode NotSupported(const char* operation) {
  RTC_LOG(LS_WARNING) << operation << ": not supported in this build";
  return ERR_NOT_SUPPORTED;
}

}  // namespace

}  // namespace orvan
