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
// Rounds that may be lost back to back without a pause (a person mistyping).
constexpr int kFreeRounds = 1;
constexpr double kFirstPauseSeconds = 30;
constexpr double kLongestPauseSeconds = 900;
// After this long without a lost round, the rounds count from zero again.
constexpr double kRoundMemorySeconds = 3600;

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
  attempts_ = 0;
  if (onNewPin_ && !pin_.empty()) onNewPin_(pin_);
}

double PinGuard::lockRemaining(double now) const { return std::max(0.0, lockedUntil_ - now); }

PinGuard::WrongOutcome PinGuard::noteWrong(double now) {
  if (++attempts_ < kWrongPinsPerRound) return WrongOutcome::kBadPin;
  if (lostRounds_ > 0 && now - lastRoundLostAt_ >= kRoundMemorySeconds) lostRounds_ = 0;
  ++lostRounds_;
  lastRoundLostAt_ = now;
  if (lostRounds_ > kFreeRounds) {
    const double pause = kFirstPauseSeconds * std::pow(2.0, std::min(lostRounds_ - kFreeRounds - 1, 10));
    lockedUntil_ = now + std::min(pause, kLongestPauseSeconds);
  }
  renew();
  return WrongOutcome::kTooMany;
}

void PinGuard::noteGranted() {
  attempts_ = 0;
  lostRounds_ = 0;
  lockedUntil_ = 0;
}

}  // namespace kestov
