#include "session/wiring/host_dialogs.h"

#include "orvan/main_queue.h"
#include "platform/secret_store.h"
#include "session/dialogs/atspi_system_dialogs.h"
#include "session/lock/login_password_store.h"

namespace kestov {

HostDialogs::HostDialogs(std::shared_ptr<ISecretStore> secrets, ISessionScheduler& scheduler, Hooks hooks) {
  AtspiSystemDialogs::Options options;
  options.extraAgents = ExtraDialogAgentsFromEnvironment();
  worker_ = std::make_unique<DialogWorkerThread>(std::make_unique<AtspiSystemDialogs>(std::move(options)),
                                                 [](std::function<void()> task) { orvan::MainQueue::post(std::move(task)); });
  HostDialogWatch::Hooks watchHooks;
  watchHooks.fullAccessPeer = std::move(hooks.fullAccessPeer);
  watchHooks.send = std::move(hooks.send);
  watchHooks.log = std::move(hooks.log);
  watchHooks.loginPassword = [secrets]() -> std::optional<std::string> {
    if (!secrets) return std::nullopt;
    return LoginPasswordStore(*secrets).load();
  };
  watch_ = std::make_unique<HostDialogWatch>(*worker_, scheduler, std::move(watchHooks));
}

HostDialogs::~HostDialogs() {
  // The watch's answers come back through the main queue and check it is
  // alive; the thread ends after it.
  watch_.reset();
  worker_.reset();
}

}  // namespace kestov
