#include "wire/envelope.h"

#include "wire/json_limits.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

namespace orvan::wire {
namespace {

using json = nlohmann::json;

// The parser's messages quote the bytes it stopped at, which may be part of a
// token or an SDP; keep the position and the reason, drop the bytes.
std::string ParseErrorWithoutInput(const std::string& what) {
  static constexpr char kLastRead[] = "; last read: '";
  static constexpr char kNumberOverflow[] = "number overflow parsing '";
  size_t start = what.find(kNumberOverflow);
  if (start != std::string::npos) return what.substr(0, start) + "number overflow";
  start = what.find(kLastRead);
  if (start == std::string::npos) return what;
  const size_t end = what.rfind("'; expected ");
  const std::string tail = end != std::string::npos && end > start ? what.substr(end + 1) : "";
  return what.substr(0, start) + tail;
}

int64_t SeqFromString(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE) return 0;
  return static_cast<int64_t>(v);
}

int64_t SeqFromNumber(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                          : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Converting an out-of-range double is undefined; such a value is as unusable
  // as an out-of-range string.
  const double d = std::trunc(v.get<double>());
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}

int64_t ReadSeq(const json& root) {
  const auto seq = root.find("seq");
  if (seq == root.end()) return 0;
  if (seq->is_number()) return SeqFromNumber(*seq);
  if (seq->is_string()) return SeqFromString(seq->get<std::string>());
  return 0;
}

int ReadCallType(const json& root) {
  const auto callType = root.find("callType");
  // The parser stores every non-negative integer as unsigned.
  if (callType == root.end() || !callType->is_number_unsigned()) return -1;
  const uint64_t value = callType->get<uint64_t>();
  return value <= static_cast<uint64_t>(kMaxEnvelopeCallType) ? static_cast<int>(value) : -1;
}

std::string ReadString(const json& root, const char* key) {
  const auto it = root.find(key);
  return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EnvelopeError Fail(EnvelopeError error, std::string* why, std::string reason) {
  if (why != nullptr) *why = std::move(reason);
  return error;
}

}  // namespace

std::string EncodeEnvelope(const Envelope& envelope, InvalidUtf8 invalidUtf8) {
  json e = json::object();
  e["callType"] = envelope.callType;
  e["channelName"] = envelope.channelName;
  e["from"] = envelope.from;
  e["payload"] = envelope.payload.is_object() ? envelope.payload : json::object();
  e["protocolVersion"] = kEnvelopeProtocolVersion;
  e["seq"] = envelope.seq;
  e["timestamp"] = envelope.timestamp;
  e["to"] = envelope.to;
  e["type"] = envelope.type;
  e["vhost"] = envelope.vhost;
  // std::map keys compare as unsigned bytes, so members come out in byte order.
  return e.dump(-1, ' ', false,
                invalidUtf8 == InvalidUtf8::kThrow ? json::error_handler_t::strict
                                                   : json::error_handler_t::replace);
}

EnvelopeError DecodeEnvelope(std::string_view text, ReceivedEnvelope* out, std::string* why) {
  if (JsonNestedDeeperThan(text, kMaxEnvelopeNesting)) {
    return Fail(EnvelopeError::kTooDeep, why,
                "nesting deeper than " + std::to_string(kMaxEnvelopeNesting) + " levels");
  }
  json root;
  try {
    root = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // Besides syntax errors, numbers beyond the double range end up here.
    return Fail(EnvelopeError::kNotJson, why, ParseErrorWithoutInput(e.what()));
  } catch (const std::exception& e) {
    return Fail(EnvelopeError::kNotJson, why, e.what());
  }
  if (!root.is_object()) return Fail(EnvelopeError::kNotObject, why, "not a JSON object");

  ReceivedEnvelope received;
  received.type = ReadString(root, "type");
  received.from = ReadString(root, "from");
  received.to = ReadString(root, "to");
  received.vhost = ReadString(root, "vhost");
  received.channelName = ReadString(root, "channelName");
  received.seq = ReadSeq(root);
  received.callType = ReadCallType(root);
  const auto payload = root.find("payload");
  if (payload != root.end()) {
    if (payload->is_object()) {
      received.payloadKind = ReceivedEnvelope::Payload::kObject;
      received.payload = std::move(*payload);
    } else {
      received.payloadKind = ReceivedEnvelope::Payload::kNotObject;
    }
  }
  *out = std::move(received);
  return EnvelopeError::kNone;
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvan::wire
