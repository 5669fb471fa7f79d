#include "session/wiring/account_session_sources.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "orvan/main_queue.h"
#include "session/wiring/account_setup.h"
#include "session/wiring/account_test_dump.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

// The service's answer as the session takes it: `value` (the token, the
// request id) only on success, the error's text only on failure.
template <typename Answer>
Answer AnswerOf(const VexiAccountResult& result, std::string Answer::*value) {
  Answer answer;
  answer.ok = result.ok;
  answer.*value = result.ok ? result.value : std::string();
  answer.status = static_cast<long>(result.status);
  answer.code = result.code;
  answer.errorText = result.ok ? std::string() : result.errorText();
  return answer;
}

}  // namespace

bool AccountJoinToken(const std::string& channel, const std::string& user,
                      std::function<void(const AccountTokenAnswer&)> done) {
  if (!AccountConfigured() || !VexiAccount::shared().loggedIn()) return false;
  std::thread([channel, user, done = std::move(done)] {
    const auto answer =
        AnswerOf(VexiAccount::shared().signalingToken(channel, user), &AccountTokenAnswer::token);
    orvan::MainQueue::post([done, answer] { done(answer); });
  }).detach();
  return true;
}

AccountTakeoverSource AccountTakeoverForWindows() {
  AccountTakeoverSource source;
  source.signedIn = [] { return AccountConfigured() && VexiAccount::shared().loggedIn(); };
  source.whenLiveReady = [](double seconds, std::function<void(bool)> done) {
    VexiAccountLive::shared().whenReadyWithin(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                                              std::move(done));
  };
  source.request = [](const std::string& device, std::function<void(const TakeoverAnswer&)> done) {
    std::thread([device, done = std::move(done)] {
      const auto answer = AnswerOf(VexiAccount::shared().requestTakeover(device), &TakeoverAnswer::reqId);
      orvan::MainQueue::post([done, answer] { done(answer); });
    }).detach();
  };
  return source;
}

bool RunAccountTestCommand(const std::string& command, VexiHomeView* homeView) {
  static const std::string kLogin = "account login ";
  if (command.rfind(kLogin, 0) == 0) {
    const std::string rest = command.substr(kLogin.size());
    const size_t space = rest.find(' ');
    if (space == std::string::npos || !AccountConfigured()) return true;
    std::thread([email = rest.substr(0, space), password = rest.substr(space + 1)] {
      VexiAccountResult result = VexiAccount::shared().login(email, password);
      AppLogf("[账号] 测试登录 %s: %s", email.c_str(), result.ok ? "成功" : result.code.c_str());
    }).detach();
    return true;
  }
  if (command == "account logout") {
    if (AccountConfigured()) std::thread([] { VexiAccount::shared().logout(); }).detach();
    return true;
  }
  if (command == "account dump") {
    AppLog("[账号] 测试 " + AccountTestDump(homeView).dump());
    return true;
  }
  return false;
}

}  // namespace kestov
