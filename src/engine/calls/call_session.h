// The participant registry of one joined channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvan/orvan_types.h"

namespace orvan {

// One remote participant. The tri-state fields read: negative not reported,
// 0 no, anything else yes.
struct Participant {
  std::string userId;
  std::string role;
  std::string playUrl;
  std::string publishUrl;
  std::string hostHeader;
  int32_t lowStream = -1;
  int32_t publishing = -1;

  bool operator==(const Participant&) const = default;
};

// Which channel and local user a session belongs to, what the server assigned
// the local user, and the known remote participants keyed by user id (byte
// order). A plain container: it sends nothing and raises no events.
// Free-threaded: every operation holds the registry's lock from start to end.
class CallSession {
 public:
  CallSession();
  // Runs reset() first.
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  // Empties the registry, clears the local role and publish URL, then sets
  // the three values.
  void initialize(const std::string& channelId, const std::string& userId, CallType callType);
  // Empties the registry and clears the identity, role and publish URL; the
  // call type keeps its value.
  void reset();

  // Inserts the record, or replaces every field of the existing entry with it.
  void addOrUpdateParticipant(const Participant& participant);
  // Does nothing when there is no entry.
  void removeParticipant(const std::string& userId);

  // A copy of the stored record, so callers on any thread may keep it.
  std::optional<Participant> getParticipant(const std::string& userId) const;
  // Copies of every entry in ascending byte order of user id.
  std::vector<Participant> getAllParticipants() const;
  size_t getParticipantCount() const;
  bool hasParticipant(const std::string& userId) const;

  void setLocalRole(const std::string& role);
  // The URL is never logged.
  void setPublishUrl(const std::string& url);

  std::string channelId() const;
  std::string userId() const;
  std::string localRole() const;
  std::string publishUrl() const;
  CallType callType() const;

 private:
  void resetLocked();

  std::string channelId_;
  std::string userId_;
  std::string localRole_;
  std::string publishUrl_;
  CallType callType_ = ONE_TO_ONE;
  std::map<std::string, Participant> participants_;
  mutable std::mutex mutex_;
};

}  // namespace orvan
