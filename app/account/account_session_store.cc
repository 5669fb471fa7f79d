#include "account/account_session_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "account/account_log.h"
#include "files/user_file.h"
#include "internal/executor.h"
#include "orvan/main_queue.h"
#include "platform/app_paths.h"

namespace kestov {
namespace {

std::string StoredString(const IPreferencesStore& state, const char* key) {
  return state.stringValue(key);
}

std::string Secret(const ISecretStore& secrets, const char* name) {
  return secrets.secret(name).value_or("");
}

// A token goes into header lines: printable ASCII without spaces, bounded.
bool IsUsableToken(const std::string& token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// What runs on the main thread: the notifier and the change observers. Tasks
// posted to the main queue hold it, so it outlives the store.
struct AccountSessionStore::MainSide {
  std::mutex store_mutex;
  AccountSessionStore* store = nullptr;  // null once the store is gone

  // Main thread only.
  ICrossProcessNotifier* notifier = nullptr;
  int notifier_observer = 0;
  bool posting = false;

  std::mutex observers_mutex;
  std::map<int, std::function<void()>> observers;
  int last_id = 0;

  void announce() {
    if (!notifier) return;
    // The notifier hands our own post to our observer at once: not a change
    // of another process's making.
    posting = true;
    notifier->post(kAccountChangedNotification);
    posting = false;
  }

  void onOtherProcessWrote() {
    if (posting) return;
    std::lock_guard<std::mutex> lock(store_mutex);
    if (store) store->reloadInBackground();
  }

  void deliverChange() {
    std::map<int, std::function<void()>> copy;
    {
      std::lock_guard<std::mutex> lock(observers_mutex);
      copy = observers;
    }
    for (auto& [id, observer] : copy) observer();
  }
};

AccountStoreParts DefaultAccountStoreParts() {
  AccountStoreParts parts;
  parts.state = CreateJsonPreferencesStore(AppDataDir() + "/account.json");
  parts.secrets = CreateDefaultSecretStore();
  parts.lockPath = AppDataDir() + "/account.lock";
  return parts;
}

AccountSessionStore::AccountSessionStore(AccountStoreParts parts)
    : parts_(std::move(parts)),
      main_(std::make_shared<MainSide>()),
      reload_q_(orvan::internal::Executor::Create("vexi.account.store")) {
  main_->store = this;
}

AccountSessionStore::~AccountSessionStore() {
  {
    std::lock_guard<std::mutex> lock(main_->store_mutex);
    main_->store = nullptr;
  }
  if (main_->notifier && main_->notifier_observer) main_->notifier->removeObserver(main_->notifier_observer);
  main_->notifier = nullptr;
  reload_q_->shutdown();
  reload_q_->drain();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void AccountSessionStore::attachNotifier(ICrossProcessNotifier* notifier) {
  if (main_->notifier && main_->notifier_observer) main_->notifier->removeObserver(main_->notifier_observer);
  main_->notifier = notifier;
  main_->notifier_observer = 0;
  if (!notifier) return;
  std::weak_ptr<MainSide> weak = main_;
  main_->notifier_observer = notifier->addObserver(kAccountChangedNotification, [weak] {
    if (auto main = weak.lock()) main->onOtherProcessWrote();
  });
}

int AccountSessionStore::addChangeObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(main_->observers_mutex);
  const int id = ++main_->last_id;
  main_->observers[id] = std::move(observer);
  return id;
}

void AccountSessionStore::removeChangeObserver(int id) {
  std::lock_guard<std::mutex> lock(main_->observers_mutex);
  main_->observers.erase(id);
}

int64_t AccountSessionStore::now() const {
  if (parts_.now) return parts_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AccountSessionStore::lockStore() {
  store_lock_.lock();
  if (store_lock_depth_++ > 0) return;
  if (lock_fd_ < 0) {
    const std::string folder = ParentFolder(parts_.lockPath);
    if (!folder.empty()) MakeUserOnlyDirs(folder);
    lock_fd_ = ::open(parts_.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) AccountLogf("[账号] 打不开锁文件(errno %d),只能保证本进程内串行", errno);
  }
  if (lock_fd_ >= 0) {
    while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

bool AccountSessionStore::tryLockStore() {
  if (!store_lock_.try_lock()) return false;
  if (store_lock_depth_++ > 0) return true;
  if (lock_fd_ < 0) {
    const std::string folder = ParentFolder(parts_.lockPath);
    if (!folder.empty()) MakeUserOnlyDirs(folder);
    lock_fd_ = ::open(parts_.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (lock_fd_ < 0) return true;
  int rc;
  while ((rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    --store_lock_depth_;
    store_lock_.unlock();
    return false;
  }
  return true;
}

void AccountSessionStore::unlockStore() {
  if (--store_lock_depth_ == 0 && lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
  store_lock_.unlock();
}

void AccountSessionStore::reloadFromStore() {
  if (!tryLockStore()) return;
  parts_.state->synchronize();
  const std::string stored_session = Secret(*parts_.secrets, kAccountSessionSecret);
  const std::string stored_access =
      stored_session.empty() ? std::string() : Secret(*parts_.secrets, kAccountAccessSecret);
  const std::string stored_email = StoredString(*parts_.state, kAccountEmailKey);
  int64_t stored_expiry = 0;
  if (auto value = parts_.state->value(kAccountAccessExpiresKey); value && value->is_number()) {
    const double number = value->get<double>();
    if (number > -9.2e18 && number < 9.2e18) stored_expiry = static_cast<int64_t>(number);
  }

  bool changed = false;
  bool signed_in = false;
  {
    std::lock_guard<std::mutex> lock(object_lock_);
    const bool had = !refresh_token_.empty();
    signed_in = !stored_session.empty();
    changed = had != signed_in || (had && signed_in && stored_email != email_);
    refresh_token_ = stored_session;
    access_token_ = stored_access;
    access_expires_at_ = stored_access.empty() ? 0 : stored_expiry;
    email_ = stored_email;
    if (changed) pair_key_.clear();
  }
  unlockStore();
  if (changed) {
    AccountLogf("[账号] 重读共享登录:%s", signed_in ? "已登录" : "未登录");
    notifyChanged();
  }
}

void AccountSessionStore::writeStore() {
  std::string refresh, access, email;
  int64_t expiry = 0;
  {
    std::lock_guard<std::mutex> lock(object_lock_);
    refresh = refresh_token_;
    access = access_token_;
    email = email_;
    expiry = access_expires_at_;
  }
  bool stored = refresh.empty() ? parts_.secrets->removeSecret(kAccountSessionSecret)
                                : parts_.secrets->setSecret(kAccountSessionSecret, refresh);
  stored &= access.empty() ? parts_.secrets->removeSecret(kAccountAccessSecret)
                           : parts_.secrets->setSecret(kAccountAccessSecret, access);
  if (!access.empty()) {
    stored &= parts_.state->setValue(kAccountAccessExpiresKey, expiry);
  } else {
    stored &= parts_.state->remove(kAccountAccessExpiresKey);
  }
  stored &= parts_.state->setValue(kAccountEmailKey, email);
  if (!stored) AccountLog("[账号] 写共享登录失败,另一个进程可能看不到这次变化");
  std::weak_ptr<MainSide> weak = main_;
  orvan::MainQueue::post([weak] {
    if (auto main = weak.lock()) main->announce();
  });
}

void AccountSessionStore::notifyChanged() {
  std::weak_ptr<MainSide> weak = main_;
  orvan::MainQueue::post([weak] {
    if (auto main = weak.lock()) main->deliverChange();
  });
}

void AccountSessionStore::reloadInBackground() {
  reload_q_->post([this] {
    lockStore();
    reloadFromStore();
    unlockStore();
  });
}

bool AccountSessionStore::adoptTokens(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto text = [&](const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string access = text("accessToken");
  const std::string refresh = text("refreshToken");
  if (!IsUsableToken(access) || !IsUsableToken(refresh)) return false;
  const std::string email = text("email");
  int64_t expiry = 0;
  if (auto it = answer.find("accessExpiresAt"); it != answer.end() && it->is_number()) {
    const double number = it->get<double>();
    if (number > -9.2e18 && number < 9.2e18) expiry = static_cast<int64_t>(number);
  }

  lockStore();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(object_lock_);
    const bool had = !refresh_token_.empty();
    access_token_ = access;
    refresh_token_ = refresh;
    access_expires_at_ = expiry;
    bool email_changed = false;
    if (!email.empty() && email != email_) {
      email_ = email;
      email_changed = true;
    }
    changed = !had || email_changed;
    if (changed) pair_key_.clear();
  }
  writeStore();
  unlockStore();
  if (changed) notifyChanged();
  return true;
}

void AccountSessionStore::clearSession() {
  lockStore();
  bool had = false;
  {
    std::lock_guard<std::mutex> lock(object_lock_);
    had = !refresh_token_.empty();
    refresh_token_.clear();
    access_token_.clear();
    access_expires_at_ = 0;
    pair_key_.clear();
  }
  writeStore();
  unlockStore();
  if (had) notifyChanged();
}

void AccountSessionStore::invalidateAccessToken(const std::string& token) {
  if (token.empty()) return;
  lockStore();
  reloadFromStore();
  bool cleared = false;
  {
    std::lock_guard<std::mutex> lock(object_lock_);
    if (access_token_ == token) {
      access_token_.clear();
      access_expires_at_ = 0;
      cleared = true;
    }
  }
  if (cleared) writeStore();
  unlockStore();
}

void AccountSessionStore::adoptPairKey(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(object_lock_);
  if (!refresh_token_.empty()) pair_key_ = key;
}

std::string AccountSessionStore::email() const {
  std::lock_guard<std::mutex> lock(object_lock_);
  return email_;
}

std::string AccountSessionStore::refreshToken() const {
  std::lock_guard<std::mutex> lock(object_lock_);
  return refresh_token_;
}

std::string AccountSessionStore::accessToken() const {
  std::lock_guard<std::mutex> lock(object_lock_);
  return access_token_;
}

std::string AccountSessionStore::pairKey() const {
  std::lock_guard<std::mutex> lock(object_lock_);
  return pair_key_;
}

bool AccountSessionStore::loggedIn() const {
  std::lock_guard<std::mutex> lock(object_lock_);
  return !refresh_token_.empty();
}

bool AccountSessionStore::needsRefresh() const {
  const int64_t current = now();
  std::lock_guard<std::mutex> lock(object_lock_);
  if (refresh_token_.empty()) return false;
  if (access_token_.empty()) return true;
  return access_expires_at_ != 0 && access_expires_at_ - kAccessRefreshMarginSeconds <= current;
}

}  // namespace kestov
