#include "session/pairing/pin_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "session/pairing/secure_random.h"

namespace kestov {
namespace {

constexpr uint32_t kPinSpace = 1000000;
constexpr int kWrongPinsPerRound = 5;
// Rounds one member may lose back to back without a pause (a person mistyping).
constexpr int kFreeRounds = 1;
constexpr double kFirstPauseSeconds = 30;
constexpr double kLongestPauseSeconds = 900;
// After this long without a lost round, the rounds count from zero again.
constexpr double kRoundMemorySeconds = 3600;
// Lost rounds of all members within kRoundMemorySeconds before everyone is
// paused. One member alone loses at most 9 in an hour (its pauses grow
// 30, 60, 120 ... 900 s), so only several members together pass it; 10
// rounds are 50 guesses of a million.
constexpr size_t kFreeRoundsOverall = 10;
// Members remembered at once; beyond, the least recently seen is dropped
// (the overall bound still holds for it).
constexpr size_t kMaxMembers = 256;

double PauseAfter(int roundsOverFree) {
  return std::min(kFirstPauseSeconds * std::pow(2.0, std::min(roundsOverFree - 1, 10)), kLongestPauseSeconds);
}

}  // namespace

PinGuard::PinGuard(std::function<void(const std::string&)> onNewPin) : onNewPin_(std::move(onNewPin)) {}

bool PinGuard::matches(std::string_view entry) const {
  return !pin_.empty() && entry.size() == pin_.size() &&
         CRYPTO_memcmp(entry.data(), pin_.data(), pin_.size()) == 0;
}

void PinGuard::renew() {
  const std::optional<uint32_t> value = RandomBelow(kPinSpace);
  if (!value) {
    pin_.clear();  // no PIN is better than a guessable one
  } else {
    char text[8];
    std::snprintf(text, sizeof text, "%06u", *value);
    pin_ = text;
  }
  for (auto& [peer, m] : members_) m.attempts = 0;
  if (onNewPin_ && !pin_.empty()) onNewPin_(pin_);
}

double PinGuard::lockRemaining(const std::string& peer, double now) const {
  double until = everyoneLockedUntil_;
  if (auto it = members_.find(peer); it != members_.end()) until = std::max(until, it->second.lockedUntil);
  return std::max(0.0, until - now);
}

int PinGuard::attempts(const std::string& peer) const {
  auto it = members_.find(peer);
  return it == members_.end() ? 0 : it->second.attempts;
}

PinGuard::Member& PinGuard::member(const std::string& peer, double now) {
  auto it = members_.find(peer);
  if (it == members_.end()) {
    if (members_.size() >= kMaxMembers) {
      members_.erase(std::min_element(members_.begin(), members_.end(), [](const auto& a, const auto& b) {
        return a.second.touchedAt < b.second.touchedAt;
      }));
    }
    it = members_.emplace(peer, Member{}).first;
  }
  it->second.touchedAt = now;
  return it->second;
}

PinGuard::WrongOutcome PinGuard::noteWrong(const std::string& peer, double now) {
  Member& m = member(peer, now);
  if (++m.attempts < kWrongPinsPerRound) return WrongOutcome::kBadPin;
  if (m.lostRounds > 0 && now - m.lastRoundLostAt >= kRoundMemorySeconds) m.lostRounds = 0;
  ++m.lostRounds;
  m.lastRoundLostAt = now;
  if (m.lostRounds > kFreeRounds) m.lockedUntil = now + PauseAfter(m.lostRounds - kFreeRounds);
  noteRoundLostOverall(now);
  renew();
  return WrongOutcome::kTooMany;
}

void PinGuard::noteRoundLostOverall(double now) {
  while (!roundsLost_.empty() && now - roundsLost_.front() >= kRoundMemorySeconds) roundsLost_.pop_front();
  roundsLost_.push_back(now);
  if (roundsLost_.size() > kFreeRoundsOverall) {
    everyoneLockedUntil_ = now + PauseAfter(static_cast<int>(roundsLost_.size() - kFreeRoundsOverall));
  }
  // Entries are refused while everyone is paused, so the window stays short;
  // the cap only guards against a clock that jumps.
  while (roundsLost_.size() > 4 * kFreeRoundsOverall) roundsLost_.pop_front();
}

void PinGuard::noteGranted() {
  members_.clear();
  roundsLost_.clear();
  everyoneLockedUntil_ = 0;
}

}  // namespace kestov
