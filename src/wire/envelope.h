// The room signaling envelope: one JSON object per WebSocket text frame with
// the ten members callType, channelName, from, payload, protocolVersion, seq,
// timestamp, to, type and vhost, written compact with keys in ascending byte
// order and non-ASCII text as raw UTF-8. The SDK and orvan-signal both write
// and read it here. Pure functions, free-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvan::wire {

inline constexpr int kEnvelopeProtocolVersion = 1;
// Envelopes are a few levels deep. Far deeper text is hostile: writing it again
// (relaying, re-serialising the payload) recurses and would exhaust the stack.
inline constexpr int kMaxEnvelopeNesting = 64;
// A callType outside 0..kMaxEnvelopeCallType reads as absent.
inline constexpr int kMaxEnvelopeCallType = 1000;

struct Envelope {
  std::string type;
  int64_t seq = 0;
  std::string vhost;
  std::string channelName;
  std::string from;
  std::string to;
  int callType = 0;
  int64_t timestamp = 0;  // sender's wall clock, UnixMillisNow()
  nlohmann::json payload = nlohmann::json::object();  // anything else is written as {}
};

// What to do with text members that are not valid UTF-8.
enum class InvalidUtf8 {
  kThrow,    // throw nlohmann::json::type_error; the caller catches at its task edge
  kReplace,  // write U+FFFD instead
};

std::string EncodeEnvelope(const Envelope& envelope, InvalidUtf8 invalidUtf8);

// One inbound envelope. Members of the wrong type read as absent.
struct ReceivedEnvelope {
  enum class Payload { kAbsent, kObject, kNotObject };

  std::string type;  // "" when absent
  std::string from;
  std::string to;
  std::string vhost;
  std::string channelName;
  // An integer as written (0 beyond the int64 range); a number with a fraction
  // truncated (0 beyond the range); a string read strtoll-like (leading blanks,
  // sign, digits up to the first other character; 0 without digits or beyond
  // the range); 0 for anything else.
  int64_t seq = 0;
  int callType = -1;  // -1 when absent, not an integer or beyond the range
  Payload payloadKind = Payload::kAbsent;
  nlohmann::json payload = nlohmann::json::object();  // {} unless kObject
};

enum class EnvelopeError {
  kNone,
  kNotJson,    // includes numbers beyond the double range
  kTooDeep,    // arrays and objects nested more than kMaxEnvelopeNesting levels
  kNotObject,  // JSON, but not an object
};

// Never throws. On an error `out` is left as it was and `why`, when given,
// says what was wrong without quoting the text (it may hold tokens or SDP).
EnvelopeError DecodeEnvelope(std::string_view text, ReceivedEnvelope* out,
                             std::string* why = nullptr);

// Now, on the clock of `timestamp`.
int64_t UnixMillisNow();

}  // namespace orvan::wire
