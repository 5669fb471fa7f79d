#include "internal/install_id_store.h"

#include <utility>

#include "internal/sdk_identity.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxLength = 128;

bool IsTrimmed(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool IsIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

InstallIdStore& InstallIdStore::instance() {
  static InstallIdStore* store = new InstallIdStore(qoe::DefaultUserDefaultsPath());
  return *store;
}

InstallIdStore::InstallIdStore(std::string defaultsPath) : defaultsPath_(std::move(defaultsPath)) {}

InstallIdOutcome InstallIdStore::set(const std::string& text, std::string* reason) {
  auto refuse = [reason](InstallIdOutcome outcome, const char* why) {
    if (reason != nullptr) *reason = why;
    return outcome;
  };
  size_t begin = 0, end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  const std::string id = text.substr(begin, end - begin);
  bool valid = !id.empty() && id.size() <= kMaxLength;
  for (char c : id) valid = valid && IsIdCharacter(c);
  if (!valid) return refuse(InstallIdOutcome::kInvalid, "install id must be 1-128 chars of [A-Za-z0-9._-]");

  std::lock_guard<std::mutex> lock(mutex_);
  if (inUse_) {
    if (*inUse_ == id) return InstallIdOutcome::kAccepted;
    return refuse(InstallIdOutcome::kInUse,
                  "install id already in use by this session; set it before playback / publishing / any "
                  "config fetch");
  }
  if (!qoe::StoreInstallId(defaultsPath_, id)) return refuse(InstallIdOutcome::kNotSaved, "failed to persist install id");
  pending_ = id;
  return InstallIdOutcome::kAccepted;
}

std::string InstallIdStore::currentLocked() {
  if (inUse_) return *inUse_;
  if (!pending_) pending_ = qoe::LoadOrCreateInstallId(defaultsPath_);
  return *pending_;
}

std::string InstallIdStore::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentLocked();
}

std::string InstallIdStore::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  inUse_ = currentLocked();
  return *inUse_;
}

}  // namespace orvan::internal
