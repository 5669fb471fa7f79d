// The session window until the remote-session code provides one: an empty
// window titled "LorrumVexi" with no engine. A connect is recorded as a
// pending join for that device, so the shell's session bookkeeping (window
// list, published "controlling" state) works as with the real one.
#pragma once

#include <memory>

#include "shell/session_window.h"

namespace kestov {

std::unique_ptr<ISessionWindow> CreatePlaceholderSessionWindow(bool controller);

}  // namespace kestov
