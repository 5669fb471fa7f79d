// The slot protocol of WHEP sessions, as pure rules: what a binding records,
// how its query arguments carry the forwarding markers, and the query of
// each slot request.
#pragma once

#include <string>

namespace orvan::internal {

// The binding recorded for one slot.
struct WhepSlotBinding {
  // Remote stream; empty: the slot is unbound.
  std::string stream;
  // Extra query arguments sent with every bind ("stream_type=low&paused=1");
  // the player keeps the markers "audio=0" and "paused=1" here so that a
  // re-applied binding restores the slot's forwarding state.
  std::string args;
  // Check again later when the bind found the source not live.
  bool watchSource = true;
};

// Why a bind did not take effect, for owners that fall back.
enum class WhepBindFailure : int {
  kNone = 0,
  kTransport = 1,        // no answer (refused, timed out)
  kNoSlotApi = 2,        // the server has no slot interface (405): use one player per stream
  kNoRenegotiation = 3,  // the slot needs a renegotiation the server refused (409, or the PATCH failed)
  kRefused = 4,          // any other refusal (bad name, unknown resource, too many viewers)
  kOutOfRange = 5,       // slot outside 0..33
};

// The out-record of one bind request.
struct WhepBindOutcome {
  // Not sent: no session yet; sent when one comes up.
  bool queued = false;
  // Status of the last request made (0 when none was answered).
  int httpStatus = 0;
  // The server said the bound source is live (true when it said nothing).
  bool sourceLive = true;
  WhepBindFailure failure = WhepBindFailure::kNone;
  // X-Webrtc-Slot-Reject of a refusal.
  std::string reject;
};

// `args` with the flag `key=1`-style marker set or removed: the arguments are
// read as '&'-separated key=value pairs, every pair with `key` is dropped, and
// `key=value` is appended when `present`. Other pairs keep their order.
std::string SetQueryMarker(const std::string& args, const std::string& key, const std::string& value, bool present);

// True when `args` holds the pair `key=value`.
bool HasQueryMarker(const std::string& args, const std::string& key, const std::string& value);

// `base` with `query` appended after '?' (or '&' when it has a query).
std::string AppendQuery(const std::string& base, const std::string& query);

// Percent-encodes a value for a query ("a b&c" -> "a%20b%26c").
std::string EncodeQueryValue(const std::string& value);

// The queries of the slot requests.
std::string BindQuery(int slot, const std::string& stream, const std::string& args);
std::string AudioQuery(int slot, bool active);
std::string VideoQuery(int slot, bool active, int partner);

// `query` with the "token" pair of `played` (the query the player played
// with) added, unless `query` has a token of its own: a server that checks
// every slot request gets the token the player was let in with, and a
// binding that carries the token of its own stream keeps it.
std::string WithPlayedToken(const std::string& query, const std::string& played);

// The session-only split of a play URL: base without trailing '/', the
// stream (last path element) and the query. False when no stream is found.
bool SplitSessionUrl(const std::string& url, std::string& base, std::string& stream, std::string& query);

// The failure kind of a refused bind status.
WhepBindFailure BindFailureForStatus(int status);

}  // namespace orvan::internal
