#include "envelope.h"

#include <chrono>

namespace orvan::internal {
namespace {

constexpr int kProtocolVersion = 1;
// Envelopes are a few levels deep. Far deeper text is hostile: relaying it
// means serialising it again, recursively, which would exhaust the stack.
constexpr int kMaxNestingDepth = 64;

std::string StringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

InboundError ParseInbound(std::string_view text, InboundMessage* out) {
  using json = nlohmann::json;
  bool tooDeep = false;
  // `depth` counts the containers around the one that starts; the parser
  // itself loops, so only the copy kept here must stay shallow.
  const json::parser_callback_t limitDepth = [&tooDeep](int depth, json::parse_event_t event,
                                                        json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNestingDepth) {
      tooDeep = true;
      return false;  // not kept
    }
    return true;
  };
  json parsed = json::parse(text, limitDepth, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || tooDeep) return InboundError::kNotJson;
  if (!parsed.is_object()) return InboundError::kNotObject;

  out->type = StringMember(parsed, "type");
  out->to = StringMember(parsed, "to");
  out->vhost = StringMember(parsed, "vhost");
  out->channelName = StringMember(parsed, "channelName");
  auto seq = parsed.find("seq");
  out->seq = 0;
  if (seq != parsed.end() && seq->is_number_integer()) {
    out->seq = seq->is_number_unsigned() ? static_cast<int64_t>(seq->get<uint64_t>())
                                         : seq->get<int64_t>();
  }
  auto callType = parsed.find("callType");
  out->callType = -1;
  if (callType != parsed.end() && callType->is_number_integer()) {
    int64_t value = callType->get<int64_t>();
    if (value >= 0 && value <= 1000) out->callType = static_cast<int>(value);
  }
  auto payload = parsed.find("payload");
  out->payloadIsObject = true;
  out->payload = nlohmann::json::object();
  if (payload != parsed.end()) {
    if (payload->is_object()) {
      out->payload = std::move(*payload);
    } else {
      out->payloadIsObject = false;
    }
  }
  return InboundError::kNone;
}

std::string BuildEnvelope(const EnvelopeHead& head, std::string_view type, int64_t seq,
                          std::string_view from, std::string_view to,
                          const nlohmann::json& payload) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["callType"] = head.callType;
  envelope["channelName"] = head.channel;
  envelope["from"] = std::string(from);
  envelope["payload"] = payload.is_object() ? payload : nlohmann::json::object();
  envelope["protocolVersion"] = kProtocolVersion;
  envelope["seq"] = seq;
  envelope["timestamp"] = NowMillis();
  envelope["to"] = std::string(to);
  envelope["type"] = std::string(type);
  envelope["vhost"] = head.vhost;
  return CompactJson(envelope);
}

std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() { return NowMillis() / 1000; }

}  // namespace orvan::internal
