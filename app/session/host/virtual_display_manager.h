// The host's virtual display: when the host has no display to capture it
// starts an X server of its own (Xvfb, 1920x1080) and points the process's
// DISPLAY at it, so that capture and input injection use it; it stops that
// server as soon as a real display is reachable again, or reports it gone
// when the server ended. VEXI_CAPTURE_VIRTUAL_DISPLAY "off" never makes one,
// "force" makes one even beside a real display and keeps it.
// Free of Xlib's headers.
// Threads: every method on the main thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace kestov {

class VirtualDisplayManager {
 public:
  // What the session shows: the status text, and whether it also warrants
  // an alert (the server went away by itself).
  using ChangeHandler = std::function<void(const std::string& text, bool exclusive)>;
  // Whether a real display is reachable now.
  using RealDisplayCheck = std::function<bool()>;

  // The real display is the one $DISPLAY names now (none when unset).
  explicit VirtualDisplayManager(ChangeHandler onChanged = {});
  VirtualDisplayManager(ChangeHandler onChanged, RealDisplayCheck realDisplayOnline, std::string xvfbPath);
  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // The process-wide instance (made on first use, never freed).
  static VirtualDisplayManager& shared();

  // True when capture may go on: a real display is reachable, a virtual one
  // runs, none is wanted, or one was just made. False when one was needed
  // and could not be started.
  bool ensureDisplay();
  // The name of the virtual display it has just stopped (a real display is
  // reachable, or its server ended by itself); empty otherwise.
  std::string retireIfOtherDisplayOnline();
  void shutdown();

  // ":N" of the running virtual display, empty when none.
  const std::string& displayName() const { return name_; }
  int displayNumber() const { return number_; }
  // The server's process id, -1 when none runs.
  pid_t serverPid() const { return server_; }

  // Whether the X display `name` can be reached and has a screen.
  static bool DisplayReachable(const std::string& name);

 private:
  bool start();
  bool serverRunning();
  bool prepareAuthority();
  bool publishAuthority(int number);
  void removeAuthority();

  const ChangeHandler onChanged_;
  const RealDisplayCheck realDisplayOnline_;
  const std::string xvfbPath_;
  std::optional<std::string> previousDisplay_;  // $DISPLAY before ours; unset when empty optional
  std::optional<std::string> previousAuthority_;  // $XAUTHORITY before ours
  std::string authorityFolder_;  // 0700, holds the server's and the clients' authority files
  std::string cookie_;
  pid_t server_ = -1;
  std::string name_;
  int number_ = 0;
};

}  // namespace kestov
