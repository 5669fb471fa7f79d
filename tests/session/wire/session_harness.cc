#include "session/wire/session_harness.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/wait_until.h"

namespace kestov::test {
namespace {

using orvan::test::Rgb;
using orvan::test::Screenshot;

constexpr int kStartTimeoutMs = 60000;

// WM_NAME as it is stored (the titles' non-ASCII characters are not
// decoded; the ASCII prefix is all the harness looks at).
std::string WindowName(Display* display, Window window) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return text;
}

std::vector<Window> Children(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return out;
  out.assign(children, children + count);
  if (children) XFree(children);
  return out;
}

// The largest mapped window below `window` (the view that hosts the picture).
void LargestDescendant(Display* display, Window window, Window* best, long* bestArea) {
  for (Window child : Children(display, window)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, child, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > *bestArea) {
      *bestArea = area;
      *best = child;
    }
    LargestDescendant(display, child, best, bestArea);
  }
}

// Every viewable window below `top` that lies over part of `view` (not the
// view itself, its ancestors, or the windows as large as it that the picture
// is drawn through), clipped to `view` (root coordinates in, view coordinates
// out).
void CoveringWindows(Display* display, Window top, Window view, const std::vector<Window>& ancestors,
                     int viewX, int viewY, int viewWidth, int viewHeight, std::vector<ScreenRect>* out) {
  for (Window child : Children(display, top)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, child, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    const bool ancestor = std::find(ancestors.begin(), ancestors.end(), child) != ancestors.end();
    if (child != view && !ancestor) {
      int x = 0;
      int y = 0;
      Window unused = 0;
      XTranslateCoordinates(display, child, DefaultRootWindow(display), 0, 0, &x, &y, &unused);
      const int x0 = std::max(x, viewX);
      const int y0 = std::max(y, viewY);
      const int x1 = std::min(x + attributes.width, viewX + viewWidth);
      const int y1 = std::min(y + attributes.height, viewY + viewHeight);
      const bool wholeView = x0 == viewX && y0 == viewY && x1 == viewX + viewWidth && y1 == viewY + viewHeight;
      if (x1 > x0 && y1 > y0 && !wholeView) out->push_back({x0 - viewX, y0 - viewY, x1 - x0, y1 - y0});
    }
    CoveringWindows(display, child, view, ancestors, viewX, viewY, viewWidth, viewHeight, out);
  }
}

std::vector<Window> Ancestors(Display* display, Window window) {
  std::vector<Window> chain;
  while (window != 0) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    chain.push_back(parent);
    window = parent;
  }
  return chain;
}

XErrorHandler g_previousErrorHandler = nullptr;

// The application's windows come and go (a control window closes itself
// when its session ended) while the harness looks at them: a window that
// vanished between listing it and asking about it is an absent window, not
// a reason to end the test process.
int IgnoreVanishedWindows(Display* display, XErrorEvent* event) {
  if (event->error_code == BadWindow || event->error_code == BadDrawable) return 0;
  return g_previousErrorHandler ? g_previousErrorHandler(display, event) : 0;
}

}  // namespace

SessionHarness::SessionHarness(SessionHarnessOptions options) : options_(options) {
  static const bool installed = [] {
    g_previousErrorHandler = XSetErrorHandler(IgnoreVanishedWindows);
    return true;
  }();
  (void)installed;
}

SessionHarness::~SessionHarness() {
  second_.stop();
  controller_.stop();
  host_.stop();
  pattern_.stop();
  if (fifoFd_ >= 0) ::close(fifoFd_);
  if (hostFifoFd_ >= 0) ::close(hostFifoFd_);
}

bool SessionHarness::spawn(orvan::test::ChildProcess& process, const std::string& name, const std::string& display,
                           const std::vector<std::string>& extraEnv, const std::vector<std::string>& args,
                           std::string* error) {
  // Each process its own environment, through env(1).
  std::vector<std::string> all = {"/usr/bin/env",
                                  display.empty() ? "-u" : "DISPLAY=" + display,
                                  display.empty() ? "DISPLAY" : "ORVAN_TEST_DISPLAY_SET=1",
                                  "XDG_CONFIG_HOME=" + dir_.file("config"),
                                  "XDG_DATA_HOME=" + dir_.file("data"),
                                  "XDG_STATE_HOME=" + dir_.file("state"),
                                  "KESTOVVEXI_LOG_DIR=" + dir_.file("logs"),
                                  "VEXICAP_SDK_INTERNAL_CONFIG=" + dir_.file("orvan_sdk_internal.json"),
                                  "QT_QPA_PLATFORM=xcb",
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  all.insert(all.end(), extraEnv.begin(), extraEnv.end());
  all.insert(all.end(), args.begin(), args.end());
  return process.spawn(all, dir_.file(name + ".log"), error);
}

bool SessionHarness::openFifo(const std::string& name, std::string* path, int* fd, std::string* error) {
  if (*fd >= 0) return true;
  *path = dir_.file(name);
  if (::mkfifo(path->c_str(), 0600) != 0) {
    *error = "mkfifo failed";
    return false;
  }
  // Kept open for writing (and reading, so that opening never blocks).
  *fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
  return *fd >= 0;
}

bool SessionHarness::startHost(std::string* error) {
  // As a deployment runs it: the host may have a member removed from its room.
  orvan::test::SignalServerOptions signalOptions = options_.signal;
  if (signalOptions.roomOwnerUser.empty()) signalOptions.roomOwnerUser = "controlled";
  signal_ = std::make_unique<orvan::test::SignalServerProcess>(ORVAN_SIGNAL_SERVER, signalOptions);
  if (!signal_->started()) {
    *error = "orvan-signal: " + signal_->startError();
    return false;
  }
  nlohmann::json config = {
      {"signaling", {{"url", signal_->url()}}},
      {"push", {{"domain", kVhost}, {"key", signal_->tokenKey()}}},
      {"ice", {{"loopback_only", true}}},
  };
  if (options_.accountServer) {
    orvan::test::AccountServerOptions accountOptions;
    accountOptions.vhost = kVhost;
    accountOptions.tokenKey = signal_->tokenKey();
    account_ = std::make_unique<orvan::test::AccountServerProcess>(ORVAN_ACCOUNT_SERVER, accountOptions);
    if (!account_->started()) {
      *error = "orvan-account: " + account_->startError();
      return false;
    }
    config["account"] = {{"url", account_->baseUrl()}};
  }
  dir_.write("orvan_sdk_internal.json", config.dump());
  if (options_.preferences.is_object()) {
    std::filesystem::create_directories(dir_.file("config") + "/KestovVexi");
    std::ofstream(dir_.file("config") + "/KestovVexi/preferences.json") << options_.preferences.dump();
  }
  hostDisplay_ = std::make_unique<orvan::test::XvfbDisplay>(options_.hostWidth, options_.hostHeight);
  controllerDisplay_ = std::make_unique<orvan::test::XvfbDisplay>(options_.controllerWidth, options_.controllerHeight);
  if (!hostDisplay_->ok() || !controllerDisplay_->ok()) {
    *error = "Xvfb: " + hostDisplay_->error() + controllerDisplay_->error();
    return false;
  }
  if (options_.hostWithoutDisplay) {
    if (!spawn(host_, "host", "", options_.hostEnv, {hostBinary(), "--host"}, error)) return false;
    return waitForHostOnline(error);
  }
  std::vector<std::string> patternArgs = {KESTOV_DESKTOP_PATTERN, "--print-input"};
  if (options_.stillPattern) patternArgs.push_back("--still");
  if (!spawn(pattern_, "pattern", hostDisplay_->name(), {}, patternArgs, error)) return false;
  if (!pattern_.readLinesUntil([](const std::string& line) { return line.find("\"ready\"") != std::string::npos; },
                               kStartTimeoutMs)) {
    *error = "the pattern window did not come up";
    return false;
  }
  if (!openFifo("host-commands", &hostFifo_, &hostFifoFd_, error)) return false;
  std::vector<std::string> hostEnv = {"KESTOVVEXI_TEST_HOOKS=1", "VEXI_TEST_COMMANDS=" + hostFifo_};
  hostEnv.insert(hostEnv.end(), options_.hostEnv.begin(), options_.hostEnv.end());
  if (!spawn(host_, "host", hostDisplay_->name(), hostEnv, {hostBinary(), "--host"}, error)) return false;
  return waitForHostOnline(error);
}

bool SessionHarness::waitForHostOnline(std::string* error) {
  const bool online = orvan::test::WaitUntil(
      [&] {
        auto state = hostState();
        if (!state || !state->value("online", false) || state->value("code", "").empty()) return false;
        hostCode_ = state->value("code", "");
        return true;
      },
      std::chrono::milliseconds(kStartTimeoutMs));
  if (!online) *error = "the host did not come online:\n" + hostLog();
  return online;
}

bool SessionHarness::startController(std::string* error) {
  if (!openFifo("commands", &fifo_, &fifoFd_, error)) return false;
  controller_.stop();
  ++controllerStarts_;
  std::vector<std::string> env = {"VEXI_PIN_FROM_LOCAL_HOST=1", "KESTOVVEXI_TEST_HOOKS=1", "VEXI_TEST_COMMANDS=" + fifo_};
  if (!options_.controllerAtHome) env.push_back("VEXI_CONNECT=" + hostCode_);
  env.insert(env.end(), options_.controllerEnv.begin(), options_.controllerEnv.end());
  return spawn(controller_, controllerName(), controllerDisplay_->name(), env, {controllerBinary()}, error);
}

bool SessionHarness::startSecondController(std::string* error) {
  if (!secondDisplay_) {
    secondDisplay_ = std::make_unique<orvan::test::XvfbDisplay>(options_.controllerWidth, options_.controllerHeight);
    if (!secondDisplay_->ok()) {
      *error = "Xvfb: " + secondDisplay_->error();
      return false;
    }
  }
  second_.stop();
  std::vector<std::string> env = {"VEXI_PIN_FROM_LOCAL_HOST=1", "KESTOVVEXI_TEST_HOOKS=1", "VEXI_CONNECT=" + hostCode_};
  env.insert(env.end(), options_.controllerEnv.begin(), options_.controllerEnv.end());
  return spawn(second_, "second-controller", secondDisplay_->name(), env, {KESTOVVEXI_BINARY}, error);
}

std::string SessionHarness::secondControllerLog() const {
  return orvan::test::ReadFile(dir_.file("second-controller.log"));
}

std::optional<nlohmann::json> SessionHarness::preference(const std::string& key) const {
  const std::string text = orvan::test::ReadFile(dir_.file("config") + "/KestovVexi/preferences.json");
  const nlohmann::json prefs = nlohmann::json::parse(text, nullptr, false);
  if (prefs.is_discarded() || !prefs.is_object() || !prefs.contains(key)) return std::nullopt;
  return prefs[key];
}

std::optional<nlohmann::json> SessionHarness::hostState() { return preference("VexiCaptureHostState"); }

std::string SessionHarness::controllerName(int start) const {
  const int n = start > 0 ? start : controllerStarts_;
  return n <= 1 ? "controller" : "controller-" + std::to_string(n);
}

void SessionHarness::stopController() { controller_.stop(); }

void SessionHarness::killController() {
  if (controller_.running()) ::kill(controller_.pid(), SIGKILL);
  controller_.stop();
}

std::string SessionHarness::controllerLog(int start) const {
  return orvan::test::ReadFile(dir_.file(controllerName(start) + ".log"));
}
std::string SessionHarness::hostLog() const { return orvan::test::ReadFile(dir_.file("host.log")); }

double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool SessionHarness::waitForPairOk(int timeoutMs, double* when) {
  const bool ok = orvan::test::WaitUntil(
      [&] { return controllerLog().find("<- controlled : pair:ok") != std::string::npos; },
      std::chrono::milliseconds(timeoutMs));
  if (ok && when) *when = MonotonicMs();
  return ok;
}

std::optional<PictureRect> SessionHarness::findPicture() {
  Display* display = controllerDisplay_->display();
  for (Window top : Children(display, DefaultRootWindow(display))) {
    if (WindowName(display, top).rfind("LorrumVexi - ", 0) != 0) continue;
    Window view = 0;
    long area = 0;
    LargestDescendant(display, top, &view, &area);
    if (view == 0) continue;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, view, &attributes);
    PictureRect rect;
    rect.view = view;
    rect.viewWidth = attributes.width;
    rect.viewHeight = attributes.height;
    Window unused = 0;
    XTranslateCoordinates(display, view, DefaultRootWindow(display), 0, 0, &rect.screenX, &rect.screenY, &unused);
    // The picture keeps the host's aspect ratio, centred in the view.
    const double scale = std::min(static_cast<double>(rect.viewWidth) / options_.hostWidth,
                                  static_cast<double>(rect.viewHeight) / options_.hostHeight);
    rect.width = options_.hostWidth * scale;
    rect.height = options_.hostHeight * scale;
    rect.x = (rect.viewWidth - rect.width) / 2;
    rect.y = (rect.viewHeight - rect.height) / 2;
    CoveringWindows(display, top, view, Ancestors(display, view), rect.screenX, rect.screenY, rect.viewWidth,
                    rect.viewHeight, &rect.covered);
    return rect;
  }
  return std::nullopt;
}

std::optional<PictureRect> SessionHarness::waitForSamePicture(double deadlineMs, double* bestDb) {
  *bestDb = 0;
  while (MonotonicMs() < deadlineMs) {
    if (auto picture = findPicture()) {
      const double db = PictureSnr(controllerView(*picture), hostScreen(),
                                   CoveredHostAreas(*picture, options_.hostWidth, options_.hostHeight));
      *bestDb = std::max(*bestDb, db);
      if (db > kSamePictureDb) return picture;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

Screenshot SessionHarness::hostScreen() {
  return hostDisplay_->capture(DefaultRootWindow(hostDisplay_->display()));
}

Screenshot SessionHarness::controllerView(const PictureRect& picture) {
  const Screenshot view = controllerDisplay_->capture(picture.view);
  // Inside the picture, one pixel in from its edges (which the scaler blends).
  const int x0 = static_cast<int>(std::ceil(picture.x)) + 1;
  const int y0 = static_cast<int>(std::ceil(picture.y)) + 1;
  const int width = static_cast<int>(std::floor(picture.width)) - 2;
  const int height = static_cast<int>(std::floor(picture.height)) - 2;
  if (view.empty() || width <= 0 || height <= 0 || x0 + width > view.width() || y0 + height > view.height()) {
    return Screenshot(0, 0, {});
  }
  std::vector<Rgb> pixels;
  pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels.push_back(view.at(x0 + x, y0 + y));
  }
  return Screenshot(width, height, std::move(pixels));
}

std::optional<nlohmann::json> SessionHarness::nextHostEvent(const std::function<bool(const nlohmann::json&)>& match,
                                                           int timeoutMs) {
  std::optional<nlohmann::json> found;
  pattern_.readLinesUntil(
      [&](const std::string& line) {
        seen_ += line + "\n";
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !match(event)) return false;
        found = event;
        return true;
      },
      timeoutMs);
  return found;
}

bool SessionHarness::sendCommand(const std::string& line) {
  const std::string text = line + "\n";
  return fifoFd_ >= 0 && ::write(fifoFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

nlohmann::json SessionHarness::hookDump(const std::string& command, const std::string& prefix, int timeoutMs) {
  auto count = [&](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) ++n;
    return n;
  };
  const size_t before = count(controllerLog());
  nlohmann::json out = nlohmann::json::object();
  if (!sendCommand(command)) return out;
  orvan::test::WaitUntil(
      [&] {
        const std::string log = controllerLog();
        if (count(log) <= before) return false;
        const size_t at = log.rfind(prefix) + prefix.size();
        // The line may be half written yet: only a whole one counts.
        const size_t end = log.find('\n', at);
        if (end == std::string::npos) return false;
        nlohmann::json line = nlohmann::json::parse(log.substr(at, end - at), nullptr, false);
        if (!line.is_object()) return false;
        out = std::move(line);
        return true;
      },
      std::chrono::milliseconds(timeoutMs));
  return out;
}

bool SessionHarness::waitForToolbarName(int timeoutMs, std::string* detail) {
  static constexpr char kNameLine[] = "[状态] 对方电脑名: ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string name;
  const bool logged = orvan::test::WaitUntil(
      [&] {
        const std::string log = controllerLog();
        const size_t at = log.find(kNameLine);
        if (at == std::string::npos) return false;
        const size_t from = at + std::strlen(kNameLine);
        name = log.substr(from, log.find('\n', from) - from);
        return true;
      },
      std::chrono::milliseconds(timeoutMs));
  if (!logged) {
    if (detail) *detail = "the host's name was never logged\n" + controllerLog();
    return false;
  }
  nlohmann::json state;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool shown = orvan::test::WaitUntil(
      [&] { return (state = hookDump("chrome dump", "[工具栏] 测试 ")).value("name", "") == name; },
      std::max(left, std::chrono::milliseconds(1000)));
  if (!shown && detail) *detail = "toolbar never showed \"" + name + "\": " + state.dump();
  return shown;
}

void SessionHarness::clickOnController(const nlohmann::json& rect) {
  Display* display = controllerDisplay_->display();
  const int x = rect[0].get<int>() + rect[2].get<int>() / 2;
  const int y = rect[1].get<int>() + rect[3].get<int>() / 2;
  XTestFakeMotionEvent(display, 0, x, y, 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
}

void SessionHarness::typeOnController(const std::string& text) {
  Display* display = controllerDisplay_->display();
  auto tap = [&](KeySym keysym) {
    const KeyCode key = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
    XSync(display, False);
  };
  for (char c : text) tap(XStringToKeysym(std::string(1, c).c_str()));
  tap(XK_Return);
}

bool SessionHarness::sendHostCommand(const std::string& line) {
  const std::string text = line + "\n";
  return hostFifoFd_ >= 0 && ::write(hostFifoFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string SaveScreenshot(const Screenshot& shot, const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(::getpid()) + ".ppm";
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << shot.width() << " " << shot.height() << "\n255\n";
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const Rgb c = shot.at(x, y);
      const char bytes[3] = {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
      out.write(bytes, 3);
    }
  }
  return out ? path : std::string();
}

std::vector<ScreenRect> SessionHarness::hostAppWindows() {
  Display* display = hostDisplay_->display();
  std::vector<ScreenRect> rects;
  for (Window top : Children(display, DefaultRootWindow(display))) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, top, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (WindowName(display, top) == "kestov-desktop-pattern" || attributes.width < 8 || attributes.height < 8) continue;
    rects.push_back({attributes.x, attributes.y, attributes.width, attributes.height});
  }
  return rects;
}

double PictureSnr(const Screenshot& picture, const Screenshot& reference, const std::vector<ScreenRect>& skip) {
  if (picture.empty() || reference.empty()) return 0;
  double squared = 0;
  long samples = 0;
  const double sx = static_cast<double>(reference.width()) / picture.width();
  const double sy = static_cast<double>(reference.height()) / picture.height();
  for (int y = 0; y < picture.height(); ++y) {
    const int ry0 = static_cast<int>(y * sy);
    const int ry1 = std::max(ry0 + 1, std::min(reference.height(), static_cast<int>((y + 1) * sy)));
    for (int x = 0; x < picture.width(); ++x) {
      const int rx0 = static_cast<int>(x * sx);
      const int rx1 = std::max(rx0 + 1, std::min(reference.width(), static_cast<int>((x + 1) * sx)));
      bool skipped = false;
      for (const ScreenRect& r : skip) {
        skipped = skipped || (rx1 > r.x && rx0 < r.x + r.width && ry1 > r.y && ry0 < r.y + r.height);
      }
      if (skipped) continue;
      double r = 0, g = 0, b = 0;
      int n = 0;
      for (int ry = ry0; ry < ry1; ++ry) {
        for (int rx = rx0; rx < rx1; ++rx) {
          const Rgb c = reference.at(rx, ry);
          r += c.r;
          g += c.g;
          b += c.b;
          ++n;
        }
      }
      const Rgb p = picture.at(x, y);
      const double dr = p.r - r / n, dg = p.g - g / n, db = p.b - b / n;
      squared += dr * dr + dg * dg + db * db;
      samples += 3;
    }
  }
  if (samples == 0) return 0;
  const double mse = squared / samples;
  return mse <= 1e-9 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kestov::test

namespace kestov::test {

std::vector<ScreenRect> CoveredHostAreas(const PictureRect& picture, int hostWidth, int hostHeight) {
  std::vector<ScreenRect> areas;
  if (picture.width <= 0 || picture.height <= 0) return areas;
  const double sx = hostWidth / picture.width;
  const double sy = hostHeight / picture.height;
  // A pixel's margin: the scaler blends across the edges.
  for (const ScreenRect& r : picture.covered) {
    const int x0 = static_cast<int>(std::floor((r.x - picture.x) * sx)) - 2;
    const int y0 = static_cast<int>(std::floor((r.y - picture.y) * sy)) - 2;
    const int x1 = static_cast<int>(std::ceil((r.x + r.width - picture.x) * sx)) + 2;
    const int y1 = static_cast<int>(std::ceil((r.y + r.height - picture.y) * sy)) + 2;
    areas.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return areas;
}

}  // namespace kestov::test
