// libFuzzer target for the signaling decoder: inbound text comes straight
// from the network, so no input may crash it, and whatever it hands on must
// be usable again (valid JSON payload, strings that re-encode).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "signaling/codec_log.h"
#include "signaling/message_codec.h"

namespace orvan::internal {
// The SDK log is libwebrtc's; the harness is built without it.
void LogCodecError(const std::string&) {}
}  // namespace orvan::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const orvan::DecodedMessage m = orvan::MessageCodec::decode(text);
  if (!m.payload.empty() && !nlohmann::json::accept(m.payload)) __builtin_trap();
  orvan::EnvelopeContext ctx;
  ctx.userId = m.from;
  ctx.channelName = m.channelName;
  try {
    orvan::MessageCodec::encodeMessage(ctx, m.payload, m.to, m.seq, m.type);
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
