// The JSON messages two engines exchange through a peer server to set up and
// end a call: "offer", "answer", "ice" and "bye", each carrying the call's
// session id. Written compactly with members in name order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvan {

struct PeerCallMessage {
  // Members a message lacks (or carries with another JSON type) read as these.
  std::string type;
  std::string sessionId;
  std::string sdp;
  std::string candidate;
  std::string sdpMid = "0";
  int32_t sdpMLineIndex = 0;
};

// Text that is not a JSON object gives nothing, with the parser's reason.
std::optional<PeerCallMessage> ParsePeerCallMessage(const std::string& text, std::string* error);

// A session id is considered only when it is 1 to 128 characters long.
bool UsableCallSessionId(const std::string& sessionId);
// 32 characters of the base64 alphabet from a secure random source.
std::string NewCallSessionId();

// 1 to 128 of a-z, A-Z, 0-9, "-" and "_".
bool ValidPeerDeviceId(const std::string& deviceId);

std::string PeerOfferMessage(const std::string& sdp, const std::string& sessionId);
std::string PeerAnswerMessage(const std::string& sdp, const std::string& sessionId);
std::string PeerIceMessage(const std::string& candidate, const std::string& sdpMid,
                           int32_t sdpMLineIndex, const std::string& sessionId);
// `busy`: the refusal of a second call; otherwise the end of the call.
std::string PeerByeMessage(const std::string& sessionId, bool busy);

}  // namespace orvan
