// The SDK's signaling messages, each in the room signaling envelope of
// wire/envelope.h (one JSON object per WebSocket text frame).
#pragma once

#include <cstdint>
#include <string>

#include "orvan/orvan_types.h"

namespace orvan {

// Identity stamped on every outgoing envelope.
struct EnvelopeContext {
  std::string vhost;
  std::string channelName;
  std::string userId;  // sent as the envelope's `from`
  int32_t callType = ONE_TO_ONE;
  std::string sdk = "windows-native";
  std::string platform = "windows";
  std::string sdkVersion;
  std::string deviceModel;
  std::string osVersion;
};

// One inbound envelope. An empty `type` means the text could not be used.
struct DecodedMessage {
  std::string type;
  std::string from;
  std::string to;
  std::string channelName;
  std::string payload;  // compact JSON of the payload object; empty when it is not an object
  int64_t seq = 0;
};

// Stateless encoders and decoder; every operation may be called from any thread.
//
// Output is compact JSON with object members in ascending byte order of their
// keys and non-ASCII text as raw UTF-8. A tri-state int argument leaves its
// member out when negative, writes false for 0 and true otherwise.
//
// Encoders throw nlohmann::json::type_error when a string argument is not
// valid UTF-8; callers on task or API boundaries must catch it.
class MessageCodec {
 public:
  static std::string encodePing(const EnvelopeContext& ctx, int64_t seq);
  static std::string encodePong(const EnvelopeContext& ctx, int64_t seq);
  static std::string encodeAuth(const EnvelopeContext& ctx, const std::string& token, int64_t seq);
  static std::string encodeJoin(const EnvelopeContext& ctx, bool reconnect, int lowStream,
                                int publishing, int64_t seq);
  static std::string encodeLeave(const EnvelopeContext& ctx, const std::string& reason,
                                 int64_t seq);
  static std::string encodeBye(const EnvelopeContext& ctx, const std::string& targetUser,
                               int64_t seq);
  // "KICK" to `targetUser`: asks the server to remove that member from the room
  // (only a member the server lets own the room may).
  static std::string encodeKick(const EnvelopeContext& ctx, const std::string& targetUser,
                                int64_t seq);
  static std::string encodeOffer(const EnvelopeContext& ctx, const std::string& targetUser,
                                 const std::string& sdp, const std::string& mid, int64_t seq);
  static std::string encodeAnswer(const EnvelopeContext& ctx, const std::string& targetUser,
                                  const std::string& sdp, const std::string& mid, int64_t seq);
  static std::string encodeIceCandidate(const EnvelopeContext& ctx, const std::string& targetUser,
                                        const std::string& candidate, const std::string& sdpMid,
                                        int sdpMLineIndex, int64_t seq);
  static std::string encodeMessage(const EnvelopeContext& ctx, const std::string& message,
                                   const std::string& targetUser, int64_t seq,
                                   const std::string& ch);
  static std::string encodeControl(const EnvelopeContext& ctx, bool audio, bool video,
                                   const std::string& videoSource,
                                   const std::string& videoOffReason, int lowStream,
                                   int publishing, int64_t seq);
  static std::string encodeAudioControl(const EnvelopeContext& ctx, bool audio, int64_t seq);
  static std::string encodeAdminAck(const EnvelopeContext& ctx, const std::string& commandId,
                                    bool publishAudioAllowed, bool publishVideoAllowed,
                                    const std::string& result, int64_t seq);
  static std::string encodeRoomSync(const EnvelopeContext& ctx, const std::string& roomEpoch,
                                    int64_t needVer, bool fresh, int64_t seq);

  // Never throws. Text that is not JSON, or nested deeper than the signaling
  // protocol ever needs, gives the all-empty record.
  static DecodedMessage decode(const std::string& text);
};

}  // namespace orvan
