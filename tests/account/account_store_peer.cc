// A second (or third) process of the application for the shared-session
// tests: a Qt event loop, the real session store over the application's
// folders and the D-Bus notifier. Prints "changed <signed in> <e-mail>" on
// every local change notification, "ready" once set up and "done" after its
// one action, then runs until stopped.
//   account_store_peer watch
//   account_store_peer signin EMAIL ACCESS REFRESH   (also a token refresh)
//   account_store_peer signout
#include <QCoreApplication>

#include <cstdio>
#include <string>

#include "account/account_session_store.h"
#include "orvan/main_queue.h"
#include "platform/cross_process_notifier.h"
#include "platform/qt_main_queue.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kestov::BindMainQueueToQt();
  const std::string action = argc > 1 ? argv[1] : "watch";
  auto notifier = kestov::CreateDbusNotifier();
  if (!notifier->connected()) {
    Say("no bus");
    return 2;
  }
  kestov::AccountSessionStore store(kestov::DefaultAccountStoreParts());
  store.attachNotifier(notifier.get());
  // What the first read finds is where this process starts, not a change.
  bool started = false;
  store.addChangeObserver([&store, &started] {
    if (started) Say(std::string("changed ") + (store.loggedIn() ? "1 " : "0 ") + store.email());
  });
  store.reloadFromStore();
  orvan::MainQueue::post([&] {
    started = true;
    if (action == "signin" && argc == 5) {
      store.adoptTokens({{"email", argv[2]}, {"accessToken", argv[3]}, {"refreshToken", argv[4]}});
    } else if (action == "signout") {
      store.clearSession();
    }
    // Queued after the store's own announcements and notifications.
    orvan::MainQueue::post([action] { Say(action == "watch" ? "ready" : "done"); });
  });
  const int status = app.exec();
  store.attachNotifier(nullptr);
  kestov::UnbindMainQueueFromQt();
  return status;
}
