// What the account service gives a session window: join tokens for the
// account's devices, the takeover of a full room, and the "account ..."
// test commands.
// Threads: the Qt main thread; the service's requests run off it and answer
// on it.
#pragma once

#include <functional>
#include <string>

#include "session/controller/main_window_controller.h"
#include "session/recovery/account_takeover.h"

namespace kestov {

class VexiHomeView;

// A join token for a device of the signed-in account, asked off the main
// thread; false when signed out.
bool AccountJoinToken(const std::string& channel, const std::string& user,
                      std::function<void(const AccountTokenAnswer&)> done);

// The account service's side of a takeover of a full room: the request off
// the main thread, the live channel's readiness and its result.
AccountTakeoverSource AccountTakeoverForWindows();

// "account login EMAIL PASSWORD" signs in as the login sheet would;
// "account logout" signs out as the account box's confirmed "退出登录";
// "account dump" logs where the account button, the login sheet and open
// alerts are and what they show (account_test_dump.h). False when
// `command` is none of them.
bool RunAccountTestCommand(const std::string& command, VexiHomeView* homeView);

}  // namespace kestov
