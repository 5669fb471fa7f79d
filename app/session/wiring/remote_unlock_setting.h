// The home window's remote-unlock setting: the host user's login password,
// checked by PAM and then kept in the secret store, with which the host
// types itself out of its screen locker when the controller asks; or the
// feature switched off (the password removed). Each change is announced to
// the host process ("com.orvan.kestovvexi.host.lockSetting"), which tells
// its controller the new capability.
// Threads: main thread; the PAM check runs on a background thread.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "platform/secret_store.h"

class QDialog;
class QWidget;

namespace kestov {

inline constexpr const char* kNotifyHostLockSetting = "com.orvan.kestovvexi.host.lockSetting";

class RemoteUnlockSetting {
 public:
  enum class Result { kSaved, kWrongPassword, kStoreFailed };

  RemoteUnlockSetting(QWidget* parent, std::shared_ptr<ISecretStore> secrets,
                      std::function<void(const std::string&)> status);
  ~RemoteUnlockSetting();

  // editRemoteUnlock: the dialog (the same one when it is open).
  void open();
  // Checks `password` with PAM for this user off the main thread, stores it
  // when PAM accepts it, announces the change; `done` on the main thread.
  void save(const std::string& password, std::function<void(Result)> done);
  void clear();
  bool enabled() const;

 private:
  void announce();
  void showAgainAfter(const char* title, const char* text);

  QWidget* const parent_;
  const std::shared_ptr<ISecretStore> secrets_;
  const std::function<void(const std::string&)> status_;
  std::shared_ptr<bool> alive_;
  QPointer<QDialog> dialog_;
};

}  // namespace kestov
