#include "envelope_text.h"

#include "wire/envelope.h"

namespace orvan::internal {

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BuildEnvelope(const EnvelopeHead& head, std::string_view type, int64_t seq,
                          std::string_view from, std::string_view to, const nlohmann::json& payload) {
  wire::Envelope e;
  e.type = std::string(type);
  e.seq = seq;
  e.vhost = head.vhost;
  e.channelName = head.channel;
  e.from = std::string(from);
  e.to = std::string(to);
  e.callType = head.callType;
  e.timestamp = wire::UnixMillisNow();
  e.payload = payload;
  return wire::EncodeEnvelope(e, wire::InvalidUtf8::kReplace);
}

std::string BuildEnvelopeAround(const EnvelopeHead& head, std::string_view type, int64_t seq,
                                std::string_view from, std::string_view to, std::string_view payloadText) {
  return ReplaceMemberValue(BuildEnvelope(head, type, seq, from, to, nlohmann::json::object()), "payload",
                            "{}", payloadText);
}

std::string ReplaceMemberValue(std::string objectText, std::string_view key,
                               std::string_view placeholder, std::string_view value) {
  std::string member = ",\"" + std::string(key) + "\":";
  size_t at = objectText.find(member + std::string(placeholder));
  if (at == std::string::npos) {
    // The first member is preceded by the opening brace instead.
    member[0] = '{';
    at = objectText.rfind(member + std::string(placeholder), 0);
    if (at == std::string::npos) return objectText;
  }
  objectText.replace(at + member.size(), placeholder.size(), value);
  return objectText;
}

}  // namespace orvan::internal
