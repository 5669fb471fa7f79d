// A whole remote session in separate processes, for the session tests and
// benchmarks: orvan-signal on 127.0.0.1, a host display (Xvfb) showing
// kestov-desktop-pattern (which reports the input it receives), the host
// (`kestovvexi --host`) on it, and a controller display with the GUI, which
// connects to the host's device code and pairs with its PIN.
// Include it only in files without libwebrtc headers (Xlib's macros).
#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/account_server_process.h"
#include "support/child_process.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace kestov::test {

struct SessionHarnessOptions {
  bool stillPattern = true;
  // The host starts without a display (and makes its own); no pattern then.
  bool hostWithoutDisplay = false;
  int hostWidth = 1280;
  int hostHeight = 720;
  int controllerWidth = 1280;
  int controllerHeight = 900;
  // Added to the environment of the host and of the controller ("NAME=value",
  // e.g. "PULSE_SERVER=..." for a sound server of their own).
  std::vector<std::string> hostEnv;
  std::vector<std::string> controllerEnv;
  // The controller starts at its home window (no VEXI_CONNECT); the test
  // opens the session from there.
  bool controllerAtHome = false;
  // The signaling server's settings (the tests' defaults: a dropped member
  // leaves at once; the host owns its room unless another owner is named).
  orvan::test::SignalServerOptions signal;
  // The account server (tools/orvan-account) runs beside orvan-signal, with
  // its token key and vhost, and both applications are configured with it.
  bool accountServer = false;
  // Preferences the applications find when they start (an object of keys).
  nlohmann::json preferences;
  // The host's and the controller's executables when not the build's
  // kestovvexi (a benchmark's reference build).
  std::string hostBinary;
  std::string controllerBinary;
};

// A rectangle of a screen.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the host's picture is on the controller's screen.
struct PictureRect {
  Window view = 0;
  int screenX = 0;  // the view's origin on the controller's screen
  int screenY = 0;
  int viewWidth = 0;
  int viewHeight = 0;
  // The letterboxed picture inside the view.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The application's own windows over the view (its toolbar, statistics
  // box, notices), in the view's coordinates: what the picture cannot show.
  std::vector<ScreenRect> covered;
};

// `picture`'s covered areas as areas of the host's screen (for PictureSnr).
std::vector<ScreenRect> CoveredHostAreas(const PictureRect& picture, int hostWidth, int hostHeight);

class SessionHarness {
 public:
  explicit SessionHarness(SessionHarnessOptions options = {});
  ~SessionHarness();

  // Signaling, both displays, the pattern and the host, until the host is
  // online with a device code. False with `error` set otherwise.
  bool startHost(std::string* error);
  // The GUI controller on its display, connecting to the host. Again after
  // stopController or killController: a new controller process.
  bool startController(std::string* error);
  // A second GUI of this user on a display of its own, connecting to the
  // host's device code at start (the same machine's settings and account).
  bool startSecondController(std::string* error);
  std::string secondControllerLog() const;
  // The controller quits (SIGTERM), as a person closing it.
  void stopController();
  // The controller dies at once (SIGKILL), as in a crash.
  void killController();
  // Until the controller logged the host's "pair:ok"; its time
  // (MonotonicMs) in `when`.
  bool waitForPairOk(int timeoutMs, double* when = nullptr);
  // The controller's picture of the host, once the view exists and the
  // remote picture's size is known.
  std::optional<PictureRect> findPicture();
  // The controller's picture once it matches the host's screen (by `deadlineMs`,
  // MonotonicMs); the best ratio seen in `bestDb`.
  std::optional<PictureRect> waitForSamePicture(double deadlineMs, double* bestDb);

  orvan::test::XvfbDisplay& hostDisplay() { return *hostDisplay_; }
  orvan::test::XvfbDisplay& controllerDisplay() { return *controllerDisplay_; }
  orvan::test::Screenshot hostScreen();
  // The host application's own windows on its display (its status window).
  std::vector<ScreenRect> hostAppWindows();
  orvan::test::Screenshot controllerView(const PictureRect& picture);

  // The next input event the host's pattern window reports that `match`
  // accepts (events before it are dropped).
  std::optional<nlohmann::json> nextHostEvent(const std::function<bool(const nlohmann::json&)>& match,
                                              int timeoutMs);
  // Types `text` (letters and digits) and Return on the controller's display,
  // as a person at its keyboard would.
  void typeOnController(const std::string& text);
  // A line for the GUI's test command pipe ("privacy on").
  bool sendCommand(const std::string& line);
  // The same for the host (a host with a display only).
  bool sendHostCommand(const std::string& line);
  // Sends `command` to the GUI's test hooks and reads the JSON object its
  // answer line "<prefix>{...}" carries: the first whole line after those
  // already in the log. An empty object when none comes within `timeoutMs`.
  nlohmann::json hookDump(const std::string& command, const std::string& prefix, int timeoutMs = 20000);
  // Until the control window's toolbar shows the host's name (logged when it
  // arrives): the name's width moves the toolbar's buttons, so clicks aimed
  // at them wait for it. False with what was seen in `detail`.
  bool waitForToolbarName(int timeoutMs, std::string* detail);
  // A click of the first button at the middle of `rect` ([x, y, width,
  // height] on the screen) on the controller's display.
  void clickOnController(const nlohmann::json& rect);

  // Every line the pattern window reported so far, for failure messages.
  std::string hostEventsSeen() const { return seen_; }
  pid_t hostPid() const { return host_.pid(); }
  // The host state the host published ({pid, code, pin, online, controlled}).
  std::optional<nlohmann::json> hostState();
  // A value of the preferences both applications share.
  std::optional<nlohmann::json> preference(const std::string& key) const;
  // A file under the folder that holds both applications' XDG folders ("data/...").
  std::string file(const std::string& name) const { return dir_.file(name); }
  pid_t controllerPid() const { return controller_.pid(); }
  const std::string& hostCode() const { return hostCode_; }
  // The signaling server both sides use, and the vhost of their join tokens.
  orvan::test::SignalServerProcess& signalServer() { return *signal_; }
  static constexpr const char* kVhost = "kestov.test";
  // The log of the current controller, or of its `start`-th start (1 the first).
  std::string controllerLog(int start = 0) const;
  int controllerStarts() const { return controllerStarts_; }
  std::string hostLog() const;
  // The account server (with options.accountServer), after startHost().
  orvan::test::AccountServerProcess* accountServer() { return account_.get(); }

 private:
  bool spawn(orvan::test::ChildProcess& process, const std::string& name, const std::string& display,
             const std::vector<std::string>& extraEnv, const std::vector<std::string>& args, std::string* error);
  bool waitForHostOnline(std::string* error);
  bool openFifo(const std::string& name, std::string* path, int* fd, std::string* error);
  std::string controllerName(int start = 0) const;
  std::string hostBinary() const { return options_.hostBinary.empty() ? KESTOVVEXI_BINARY : options_.hostBinary; }
  std::string controllerBinary() const {
    return options_.controllerBinary.empty() ? KESTOVVEXI_BINARY : options_.controllerBinary;
  }

  const SessionHarnessOptions options_;
  orvan::test::TempDir dir_;
  std::unique_ptr<orvan::test::SignalServerProcess> signal_;
  std::unique_ptr<orvan::test::AccountServerProcess> account_;
  std::unique_ptr<orvan::test::XvfbDisplay> hostDisplay_;
  std::unique_ptr<orvan::test::XvfbDisplay> controllerDisplay_;
  orvan::test::ChildProcess pattern_;
  orvan::test::ChildProcess host_;
  orvan::test::ChildProcess controller_;
  std::unique_ptr<orvan::test::XvfbDisplay> secondDisplay_;
  orvan::test::ChildProcess second_;
  std::string hostCode_;
  std::string seen_;
  std::string fifo_;
  int fifoFd_ = -1;
  std::string hostFifo_;
  int hostFifoFd_ = -1;
  int controllerStarts_ = 0;
};

// Above this ratio (PictureSnr) two pictures show the same screen.
constexpr double kSamePictureDb = 30;

// CLOCK_MONOTONIC in milliseconds: the clock of the pattern window's event
// times ("t_us").
double MonotonicMs();

// Writes `shot` as a binary PPM (for failure messages); the path, or empty.
std::string SaveScreenshot(const orvan::test::Screenshot& shot, const std::string& name);

// Peak signal-to-noise ratio (dB) of `picture` against `reference` scaled to
// its size (area average), leaving out the reference's `skip` areas; 99 for
// identical images.
double PictureSnr(const orvan::test::Screenshot& picture, const orvan::test::Screenshot& reference,
                  const std::vector<ScreenRect>& skip = {});

}  // namespace kestov::test
