#include "signaling/message_codec.h"

#include <nlohmann/json.hpp>

#include "signaling/codec_log.h"
#include "wire/envelope.h"

namespace orvan {
namespace {

using json = nlohmann::json;

constexpr int kJoinPublishLimit = 1;
constexpr int kJoinRoomSyncVersion = 2;
constexpr char kDefaultVideoSource[] = "camera";
constexpr char kDefaultVideoOffReason[] = "user";

wire::Envelope envelope(const EnvelopeContext& ctx, const char* type, int64_t seq) {
  wire::Envelope e;
  e.seq = seq;
  e.type = type;
  e.vhost = ctx.vhost;
  e.channelName = ctx.channelName;
  e.from = ctx.userId;
  e.timestamp = wire::UnixMillisNow();
  e.callType = ctx.callType;
  return e;
}

// Invalid UTF-8 is refused, not mangled: see the class comment.
std::string serialise(const wire::Envelope& e) {
  return wire::EncodeEnvelope(e, wire::InvalidUtf8::kThrow);
}

void setTriState(json& payload, const char* key, int value) {
  if (value >= 0) payload[key] = value != 0;
}

std::string encodeSdp(const EnvelopeContext& ctx, const char* type, const std::string& targetUser,
                      const std::string& sdp, const std::string& mid, int64_t seq) {
  wire::Envelope e = envelope(ctx, type, seq);
  e.to = targetUser;
  json& p = e.payload;
  p["sdp"] = sdp;
  if (!mid.empty()) p["mid"] = mid;
  return serialise(e);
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
  wire::Envelope e = envelope(ctx, "AUTH", seq);
  e.payload["token"] = token;
  return serialise(e);
}

std::string MessageCodec::encodeJoin(const EnvelopeContext& ctx, bool reconnect, int lowStream,
                                     int publishing, int64_t seq) {
  wire::Envelope e = envelope(ctx, "JOIN", seq);
  json& p = e.payload;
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
  wire::Envelope e = envelope(ctx, "LEAVE", seq);
  e.payload["reason"] = reason;
  return serialise(e);
}

std::string MessageCodec::encodeBye(const EnvelopeContext& ctx, const std::string& targetUser,
                                    int64_t seq) {
  wire::Envelope e = envelope(ctx, "BYE", seq);
  e.to = targetUser;
  return serialise(e);
}

std::string MessageCodec::encodeKick(const EnvelopeContext& ctx, const std::string& targetUser,
                                     int64_t seq) {
  wire::Envelope e = envelope(ctx, "KICK", seq);
  e.to = targetUser;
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
  wire::Envelope e = envelope(ctx, "ICE", seq);
  e.to = targetUser;
  json& p = e.payload;
  p["candidate"] = candidate;
  p["sdpMLineIndex"] = sdpMLineIndex;
  if (!sdpMid.empty()) p["sdpMid"] = sdpMid;
  return serialise(e);
}

std::string MessageCodec::encodeMessage(const EnvelopeContext& ctx, const std::string& message,
                                        const std::string& targetUser, int64_t seq,
                                        const std::string& ch) {
  wire::Envelope e = envelope(ctx, "MESSAGE", seq);
  if (!targetUser.empty()) e.to = targetUser;
  json& p = e.payload;
  p["message"] = message;
  if (!ch.empty()) p["ch"] = ch;
  return serialise(e);
}

std::string MessageCodec::encodeControl(const EnvelopeContext& ctx, bool audio, bool video,
                                        const std::string& videoSource,
                                        const std::string& videoOffReason, int lowStream,
                                        int publishing, int64_t seq) {
  wire::Envelope e = envelope(ctx, "CONTROL", seq);
  json& p = e.payload;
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
  wire::Envelope e = envelope(ctx, "CONTROL", seq);
  e.payload["audio"] = audio;
  return serialise(e);
}

std::string MessageCodec::encodeAdminAck(const EnvelopeContext& ctx, const std::string& commandId,
                                         bool publishAudioAllowed, bool publishVideoAllowed,
                                         const std::string& result, int64_t seq) {
  wire::Envelope e = envelope(ctx, "ADMIN_ACK", seq);
  json& p = e.payload;
  p["commandId"] = commandId;
  p["publishAudioAllowed"] = publishAudioAllowed;
  p["publishVideoAllowed"] = publishVideoAllowed;
  p["result"] = result;
  return serialise(e);
}

std::string MessageCodec::encodeRoomSync(const EnvelopeContext& ctx, const std::string& roomEpoch,
                                         int64_t needVer, bool fresh, int64_t seq) {
  wire::Envelope e = envelope(ctx, "ROOM_SYNC", seq);
  json& p = e.payload;
  p["roomEpoch"] = roomEpoch;
  p["needVer"] = needVer;
  p["fresh"] = fresh;
  return serialise(e);
}

DecodedMessage MessageCodec::decode(const std::string& text) {
  DecodedMessage out;
  wire::ReceivedEnvelope received;
  std::string why;
  const wire::EnvelopeError error = wire::DecodeEnvelope(text, &received, &why);
  if (error == wire::EnvelopeError::kNotJson || error == wire::EnvelopeError::kTooDeep) {
    internal::LogCodecError("JSON parse error: " + why);
    return out;
  }
  if (error != wire::EnvelopeError::kNone) return out;
  out.type = std::move(received.type);
  out.from = std::move(received.from);
  out.to = std::move(received.to);
  out.channelName = std::move(received.channelName);
  out.seq = received.seq;
  if (received.payloadKind == wire::ReceivedEnvelope::Payload::kObject) {
    // Parsed text is valid UTF-8, so the strict writer cannot throw here.
    out.payload = received.payload.dump(-1, ' ', false, json::error_handler_t::strict);
  }
  return out;
}

}  // namespace orvan
