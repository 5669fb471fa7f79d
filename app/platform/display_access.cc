#include "platform/display_access.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>

#include "platform/linux/x11_connection.h"

namespace kestov {

void InitXlibForThreads() { XInitThreads(); }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

DisplayAccess CheckDisplayAccess(const std::string& displayName) {
  DisplayAccess access;
  const char* fromEnvironment = std::getenv("DISPLAY");
  access.display = !displayName.empty() ? displayName : fromEnvironment != nullptr ? fromEnvironment : "";
  Display* display = orvan::internal::OpenX11Connection(access.display);
  if (display == nullptr) return access;
  access.capture = true;
  int opcode = 0;
  int event = 0;
  int error = 0;
  access.injection = XQueryExtension(display, "XTEST", &opcode, &event, &error) != 0;
  orvan::internal::CloseX11Connection(display);
  return access;
}

}  // namespace kestov
