// The signed-in session, shared by the application's processes (GUI and
// host): e-mail, refresh token (the session proper), access token with its
// expiry and the cached pair key.
//
// Where it lives: the two tokens only in the secret store; the e-mail and the
// access token's expiry in a user-only JSON file. Read-modify-write sequences
// are serialised inside the process by a recursive lock and between processes
// by an flock on a lock file. Every write is announced to the other processes
// with the cross-process notification kAccountChangedNotification; they
// reload, so a sign-in or sign-out in one process reaches every process.
//
// Threads: every method may be called from any thread unless it says
// otherwise. Lock order: store lock (recursive lock, then file lock) before
// the object lock; the object lock is never held while taking the store lock,
// touching the secret store or the file, or posting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cross_process_notifier.h"
#include "platform/preferences_store.h"
#include "platform/secret_store.h"

namespace orvan::internal {
class Executor;
}

namespace kestov {

inline constexpr char kAccountChangedNotification[] = "com.orvan.kestovvexi.account.changed";
// Secret store names of the refresh token and the access token.
inline constexpr char kAccountSessionSecret[] = "VexiAccount.session";
inline constexpr char kAccountAccessSecret[] = "VexiAccount.access";
// Keys of the session file.
inline constexpr char kAccountEmailKey[] = "VexiAccount.email";
inline constexpr char kAccountAccessExpiresKey[] = "VexiAccount.accessExpires";
// An access token this close to its expiry is refreshed before use.
inline constexpr int64_t kAccessRefreshMarginSeconds = 60;
// Longest token accepted from the server.
inline constexpr size_t kMaxTokenBytes = 8192;

struct AccountStoreParts {
  // The non-secret session file (user-only).
  std::shared_ptr<IPreferencesStore> state;
  std::shared_ptr<ISecretStore> secrets;
  // The cross-process lock file; created 0600, its folder 0700.
  std::string lockPath;
  // Seconds since 1970; the system clock when unset.
  std::function<int64_t()> now;
};

// The application's parts: AppDataDir()/account.json, the default secret
// store, AppDataDir()/account.lock.
AccountStoreParts DefaultAccountStoreParts();

class AccountSessionStore {
 public:
  explicit AccountSessionStore(AccountStoreParts parts);
  ~AccountSessionStore();
  AccountSessionStore(const AccountSessionStore&) = delete;
  AccountSessionStore& operator=(const AccountSessionStore&) = delete;

  // Main thread. Observes the other processes' writes on `notifier` and
  // announces ours there (nullptr: neither; the other process then sees a
  // change at its next locked sequence). The notifier must outlive the
  // store or be detached first.
  void attachNotifier(ICrossProcessNotifier* notifier);
  // "VexiAccountDidChangeNotification": the session appeared, went, or
  // changed account. Called on the main queue (orvan::MainQueue).
  int addChangeObserver(std::function<void()> observer);
  void removeChangeObserver(int id);

  // The store lock; calls nest, each successful lock pairs with one unlock.
  void lockStore();
  bool tryLockStore();
  void unlockStore();

  // Re-reads the session; skipped when another process holds the lock (its
  // notification follows its write).
  void reloadFromStore();
  // Re-reads the session on the store's own thread, waiting for the lock:
  // what another process's notification asks for. Two readers (or a reader
  // and the writer's next sequence) may hold the lock when a notification
  // arrives; skipping there would lose the change.
  void reloadInBackground();
  // Installs a sign-in or refresh answer ("accessToken" and "refreshToken"
  // strings of printable ASCII without spaces, at most kMaxTokenBytes, as
  // they go into header lines; "email" and "accessExpiresAt" optional).
  // False, and nothing changed, otherwise.
  bool adoptTokens(const nlohmann::json& answer);
  // Signs out here and, through the shared store, everywhere; the e-mail stays.
  void clearSession();
  // Forgets the access token when it is still `token` (not one another
  // process stored meanwhile).
  void invalidateAccessToken(const std::string& token);
  // Caches the pair key while signed in (memory only).
  void adoptPairKey(const std::string& key);

  std::string email() const;
  std::string refreshToken() const;
  std::string accessToken() const;
  std::string pairKey() const;
  bool loggedIn() const;
  // Signed in and the access token is missing or expires within the margin.
  // An expiry of 0 (the server named none) is not a reason to refresh: the
  // server's "vexi_token_invalid" is.
  bool needsRefresh() const;

 private:
  struct MainSide;

  // Store lock held.
  void writeStore();
  void notifyChanged();
  int64_t now() const;

  const AccountStoreParts parts_;

  std::recursive_mutex store_lock_;
  int store_lock_depth_ = 0;  // guarded by store_lock_
  int lock_fd_ = -1;          // guarded by store_lock_

  mutable std::mutex object_lock_;
  std::string email_;
  std::string refresh_token_;
  std::string access_token_;
  int64_t access_expires_at_ = 0;
  std::string pair_key_;

  std::shared_ptr<MainSide> main_;
  std::shared_ptr<orvan::internal::Executor> reload_q_;
};

}  // namespace kestov
