// The session's settings from the application's configuration: the
// signaling URL ("signaling": {"url": ...} in orvan_sdk_internal.json), the
// vhost and signing key of local join tokens, and the log folder.
#pragma once

#include "session/controller/main_window_controller.h"

namespace kestov {

SessionSettings LoadSessionSettings();

}  // namespace kestov
