// The signaling envelope as the server reads and writes it: one JSON object
// with the ten members callType, channelName, from, payload, protocolVersion,
// seq, timestamp, to, type, vhost, written compact with keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvan::internal {

// One client message, as far as the server reads it.
struct InboundMessage {
  std::string type;        // empty when missing or not a string
  int64_t seq = 0;         // 0 when missing or not an integer
  std::string to;          // empty when missing or not a string
  std::string vhost;       // as the client wrote it
  std::string channelName; // as the client wrote it
  int callType = -1;       // -1 when missing or not an integer
  nlohmann::json payload = nlohmann::json::object();
  bool payloadIsObject = true;  // false when present but not an object
};

enum class InboundError { kNone, kNotJson, kNotObject };

// Parses one text frame. Fails only for text that is not a JSON object (JSON
// nested more than 64 levels deep counts as not JSON); members of the wrong
// type read as absent.
InboundError ParseInbound(std::string_view text, InboundMessage* out);

// Room identity stamped on every envelope the server writes.
struct EnvelopeHead {
  std::string vhost;
  std::string channel;
  int callType = 0;
};

std::string BuildEnvelope(const EnvelopeHead& head, std::string_view type, int64_t seq,
                          std::string_view from, std::string_view to,
                          const nlohmann::json& payload);

// Compact text of any JSON value; invalid UTF-8 is replaced, never thrown.
std::string CompactJson(const nlohmann::json& value);

int64_t NowMillis();
int64_t NowSeconds();

}  // namespace orvan::internal
