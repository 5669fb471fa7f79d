#include "signaling/message_codec.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "signaling/codec_log.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int kProtocolVersion = 1;
constexpr int kJoinPublishLimit = 1;
constexpr int kJoinRoomSyncVersion = 2;
constexpr char kDefaultVideoSource[] = "camera";
constexpr char kDefaultVideoOffReason[] = "user";
// Signaling envelopes are a few levels deep; anything far deeper is hostile
// and would exhaust the stack when the payload is serialised again.
constexpr int kMaxNestingDepth = 64;

int64_t wallClockMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return us.count() / 1000;
}

json envelope(const EnvelopeContext& ctx, const char* type, int64_t seq) {
  json e = json::object();
  e["protocolVersion"] = kProtocolVersion;
  e["seq"] = seq;
  e["type"] = type;
  e["vhost"] = ctx.vhost;
  e["channelName"] = ctx.channelName;
  e["from"] = ctx.userId;
  e["to"] = "";
  e["timestamp"] = wallClockMs();
  e["callType"] = ctx.callType;
  e["payload"] = json::object();
  return e;
}

// std::map keys compare as unsigned bytes, so members come out in byte order.
std::string serialise(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

void setTriState(json& payload, const char* key, int value) {
  if (value >= 0) payload[key] = value != 0;
}

std::string encodeSdp(const EnvelopeContext& ctx, const char* type, const std::string& targetUser,
                      const std::string& sdp, const std::string& mid, int64_t seq) {
  json e = envelope(ctx, type, seq);
  e["to"] = targetUser;
  json& p = e["payload"];
  p["sdp"] = sdp;
  if (!mid.empty()) p["mid"] = mid;
  return serialise(e);
}

// Nesting depth of arrays and objects outside string literals.
bool nestedTooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNestingDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// The parser's messages quote the bytes it stopped at, which may be part of a
// token or an SDP; keep the position and the reason, drop the bytes.
std::string parseErrorWithoutInput(const std::string& what) {
  static constexpr char kLastRead[] = "; last read: '";
  static constexpr char kNumberOverflow[] = "number overflow parsing '";
  size_t start = what.find(kNumberOverflow);
  if (start != std::string::npos) return what.substr(0, start) + "number overflow";
  start = what.find(kLastRead);
  if (start == std::string::npos) return what;
  size_t end = what.rfind("'; expected ");
  std::string tail = end != std::string::npos && end > start ? what.substr(end + 1) : "";
  return what.substr(0, start) + tail;
}

int64_t seqFromString(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE) return 0;
  return static_cast<int64_t>(v);
}

int64_t seqFromNumber(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                          : 0;
  }
  // Converting an out-of-range double is undefined; such a value is as unusable
  // as an out-of-range string.
  double d = std::trunc(v.get<double>());
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string MessageCodec::encodePing(const EnvelopeContext& ctx, int64_t seq) {
  return serialise(envelope(ctx, "PING", seq));
}

std::string MessageCodec::encodePong(const EnvelopeContext& ctx, int64_t seq) {
  return serialise(envelope(ctx, "PONG", seq));
}

std::string MessageCodec::encodeAuth(const EnvelopeContext& ctx, const std::string& token,
                                     int64_t seq) {
  json e = envelope(ctx, "AUTH", seq);
  e["payload"]["token"] = token;
  return serialise(e);
}

std::string MessageCodec::encodeJoin(const EnvelopeContext& ctx, bool reconnect, int lowStream,
                                     int publishing, int64_t seq) {
  json e = envelope(ctx, "JOIN", seq);
  json& p = e["payload"];
  p["reconnect"] = reconnect;
  setTriState(p, "lowStream", lowStream);
  if (publishing >= 0) {
    p["publishing"] = publishing != 0;
    p["publishLimit"] = kJoinPublishLimit;
    p["roomSync"] = kJoinRoomSyncVersion;
  }
  p["context"] = {{"sdk", ctx.sdk},
                  {"platform", ctx.platform},
                  {"sdkVersion", ctx.sdkVersion},
                  {"deviceModel", ctx.deviceModel},
                  {"osVersion", ctx.osVersion}};
  return serialise(e);
}

std::string MessageCodec::encodeLeave(const EnvelopeContext& ctx, const std::string& reason,
                                      int64_t seq) {
  json e = envelope(ctx, "LEAVE", seq);
  e["payload"]["reason"] = reason;
  return serialise(e);
}

std::string MessageCodec::encodeBye(const EnvelopeContext& ctx, const std::string& targetUser,
                                    int64_t seq) {
  json e = envelope(ctx, "BYE", seq);
  e["to"] = targetUser;
  return serialise(e);
}

std::string MessageCodec::encodeOffer(const EnvelopeContext& ctx, const std::string& targetUser,
                                      const std::string& sdp, const std::string& mid,
                                      int64_t seq) {
  return encodeSdp(ctx, "OFFER", targetUser, sdp, mid, seq);
}

std::string MessageCodec::encodeAnswer(const EnvelopeContext& ctx, const std::string& targetUser,
                                       const std::string& sdp, const std::string& mid,
                                       int64_t seq) {
  return encodeSdp(ctx, "ANSWER", targetUser, sdp, mid, seq);
}

std::string MessageCodec::encodeIceCandidate(const EnvelopeContext& ctx,
                                             const std::string& targetUser,
                                             const std::string& candidate,
                                             const std::string& sdpMid, int sdpMLineIndex,
                                             int64_t seq) {
  json e = envelope(ctx, "ICE", seq);
  e["to"] = targetUser;
  json& p = e["payload"];
  p["candidate"] = candidate;
  p["sdpMLineIndex"] = sdpMLineIndex;
  if (!sdpMid.empty()) p["sdpMid"] = sdpMid;
  return serialise(e);
}

std::string MessageCodec::encodeMessage(const EnvelopeContext& ctx, const std::string& message,
                                        const std::string& targetUser, int64_t seq,
                                        const std::string& ch) {
  json e = envelope(ctx, "MESSAGE", seq);
  if (!targetUser.empty()) e["to"] = targetUser;
  json& p = e["payload"];
  p["message"] = message;
  if (!ch.empty()) p["ch"] = ch;
  return serialise(e);
}

std::string MessageCodec::encodeControl(const EnvelopeContext& ctx, bool audio, bool video,
                                        const std::string& videoSource,
                                        const std::string& videoOffReason, int lowStream,
                                        int publishing, int64_t seq) {
  json e = envelope(ctx, "CONTROL", seq);
  json& p = e["payload"];
  p["audio"] = audio;
  p["video"] = video;
  p["videoSource"] = videoSource.empty() ? std::string(kDefaultVideoSource) : videoSource;
  if (!video) {
    p["videoOffReason"] =
        videoOffReason.empty() ? std::string(kDefaultVideoOffReason) : videoOffReason;
  }
  setTriState(p, "lowStream", lowStream);
  setTriState(p, "publishing", publishing);
  return serialise(e);
}

std::string MessageCodec::encodeAudioControl(const EnvelopeContext& ctx, bool audio,
                                             int64_t seq) {
  json e = envelope(ctx, "CONTROL", seq);
  e["payload"]["audio"] = audio;
  return serialise(e);
}

std::string MessageCodec::encodeAdminAck(const EnvelopeContext& ctx, const std::string& commandId,
                                         bool publishAudioAllowed, bool publishVideoAllowed,
                                         const std::string& result, int64_t seq) {
  json e = envelope(ctx, "ADMIN_ACK", seq);
  json& p = e["payload"];
  p["commandId"] = commandId;
  p["publishAudioAllowed"] = publishAudioAllowed;
  p["publishVideoAllowed"] = publishVideoAllowed;
  p["result"] = result;
  return serialise(e);
}

std::string MessageCodec::encodeRoomSync(const EnvelopeContext& ctx, const std::string& roomEpoch,
                                         int64_t needVer, bool fresh, int64_t seq) {
  json e = envelope(ctx, "ROOM_SYNC", seq);
  json& p = e["payload"];
  p["roomEpoch"] = roomEpoch;
  p["needVer"] = needVer;
  p["fresh"] = fresh;
  return serialise(e);
}

DecodedMessage MessageCodec::decode(const std::string& text) {
  DecodedMessage out;
  if (nestedTooDeep(text)) {
    internal::LogCodecError("JSON parse error: nesting deeper than " +
                            std::to_string(kMaxNestingDepth) + " levels");
    return out;
  }
  json root;
  try {
    root = json::parse(text, nullptr, true, false);
  } catch (const json::exception& e) {
    // Besides syntax errors, numbers beyond the double range end up here.
    internal::LogCodecError(std::string("JSON parse error: ") + parseErrorWithoutInput(e.what()));
    return out;
  } catch (const std::exception& e) {
    internal::LogCodecError(std::string("JSON parse error: ") + e.what());
    return out;
  }
  if (!root.is_object()) return out;
  try {
    auto copyString = [&root](const char* key, std::string& field) {
      auto it = root.find(key);
      if (it != root.end() && it->is_string()) field = it->get<std::string>();
    };
    copyString("type", out.type);
    copyString("from", out.from);
    copyString("to", out.to);
    copyString("channelName", out.channelName);

    auto seq = root.find("seq");
    if (seq != root.end()) {
      if (seq->is_number()) {
        out.seq = seqFromNumber(*seq);
      } else if (seq->is_string()) {
        out.seq = seqFromString(seq->get<std::string>());
      }
    }

    auto payload = root.find("payload");
    if (payload != root.end() && payload->is_object()) out.payload = serialise(*payload);
  } catch (const json::exception& e) {
    internal::LogCodecError(std::string("JSON type error: ") + e.what());
  }
  return out;
}

}  // namespace orvan
