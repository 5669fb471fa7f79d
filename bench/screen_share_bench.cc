// orvan-screen-share-bench: glass-to-glass latency of engine screen sharing.
// Two Xvfb displays, :A and :B, orvan-signal on 127.0.0.1 and two engine host
// processes (tests/support/engine_host_process.h) in a ONE_TO_ONE call. The
// bench draws a frame counter as blocks (tests/support/time_code.h) on :A;
// alice captures :A with the X11 capturer and shares it with software
// encoding; bob decodes it and draws it with the GL renderer in a window on
// :B, which the bench reads back. For each counter: drawn -> captured
// (capture) -> handed to the engine in I420 (convert) -> decoded at bob
// (encode, network, decode) -> presented by bob's renderer, the picture on
// the server (render) -> read back on :B (read-back). Encode and decode are
// the libwebrtc statistics' per-frame means; network is the rest of the
// middle span (pacing and jitter buffer included).
//
// A change must be read as soon as the capture rate allows, whatever the
// phase of the content against the capture clock. So the counter moves before
// each round's share starts, as content already playing would: the share's
// first capture falls at a phase of it that differs round by round (printed
// as the time from that capture to the counter's next change). Drawn two
// ways, in turns for R rounds (default 5, interleaved_runs.h):
//  - at the capture rate;
//  - at 0.77 of it, which shares no short cycle with the capture clock, so
//    that the content's phase against it keeps moving.
// Printed per way: the median over the rounds of each round's p50 with its
// spread (the goal is read on it), p50/p95/p99 of all frames read back and at
// the renderer's present, and each stage's median with its share of the sum
// of medians; at 1080p30 and 1080p60 unless --fps says one.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_percentile.h"
#include "engine_pair.h"
#include "interleaved_runs.h"
#include "platform/pattern_desktop_capturer.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"
#include "support/time_code.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace {

using Json = nlohmann::json;
using orvan::bench::Percentile;
using orvan::test::EngineHostProcess;
using orvan::test::TimeCode;
using orvan::test::XvfbDisplay;
using namespace std::chrono_literals;

constexpr int kDefaultFrames = 300;
// Drawn before a round's frames count: the share's first key frame and the
// rate control's settling.
constexpr int kWarmupFrames = 60;
// Drawn before the share starts, and at most while it starts.
constexpr int kLeadInFrames = 6;
constexpr int kStartFrames = 600;
constexpr int kMaxBitrate = 8'000'000;
constexpr auto kSetupWait = 60s;
// After a round's last frame, for it to reach :B.
constexpr auto kDrainWait = 1s;
// The other drawing rate, as a share of the capture rate.
constexpr double kOtherRate = 0.77;
// The goal for the median round's p50: within one frame interval, and at
// most this at low rates.
constexpr double kGoalCapMs = 20;

const char kUsage[] =
    "usage: orvan-screen-share-bench [--frames N] [--rounds R] [--fps F] [--width W]\n"
    "                                [--height H] [--server PATH] [--host PATH]\n"
    "\n"
    "Glass-to-glass latency of screen sharing between two engines in separate\n"
    "processes on 127.0.0.1: a counter drawn on one Xvfb display, captured, encoded\n"
    "in software, sent, decoded and drawn (GL renderer; ORVAN_RENDERER=avsamplelayer\n"
    "for the software one) on a second display, read back there. Each round starts\n"
    "the share while the counter moves and measures N frames (default 300) of it,\n"
    "drawn at the capture rate and at 0.77 of it, in turns for R rounds\n"
    "(default 5). F fps (default: 30, then 60), W x H (default 1920 x 1080). Prints\n"
    "the median of the rounds' p50s, p50/p95/p99 of all frames and each stage's median.\n";

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Settings {
  int frames = kDefaultFrames;
  int rounds = orvan::bench::kDefaultRounds;
  int fps = 0;  // 0: 30 then 60
  int width = 1920;
  int height = 1080;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

// Paints `code` into `window` (bits, then their complement below) and waits
// until the server has done it.
void DrawCode(Display* display, Window window, GC gc, int code) {
  for (int row = 0; row < 2; ++row) {
    for (int bit = 0; bit < TimeCode::kBits; ++bit) {
      const bool one = ((code >> (TimeCode::kBits - 1 - bit)) & 1) != (row == 1);
      XSetForeground(display, gc, one ? 0xffffff : 0x000000);
      XFillRectangle(display, window, gc, TimeCode::blockX(bit), TimeCode::blockY(row), TimeCode::kBlock,
                     TimeCode::kBlock);
    }
  }
  XSync(display, False);
}

// Reads the code :B shows, -1 when none.
int ReadCode(Display* display) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, TimeCode::kLeft + TimeCode::kWidth,
                            TimeCode::kTop + TimeCode::kHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const int code = TimeCode::read([image](int x, int y) {
    const unsigned long p = XGetPixel(image, x, y);
    return static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
  });
  XDestroyImage(image);
  return code;
}

Json Stats(EngineHostProcess& host, const std::string& peer) {
  return host.request({{"cmd", "stats"}, {"peer", peer}}).value("stats", Json::object());
}

bool Fail(const std::string& why, EngineHostProcess* host = nullptr) {
  std::fprintf(stderr, "orvan-screen-share-bench: %s\n", why.c_str());
  if (host != nullptr) std::fprintf(stderr, "%s\n", host->logText().c_str());
  return false;
}

// Code -> steady time in µs, from a host's time-code rows [code, us, frame us].
std::map<int, std::pair<int64_t, int64_t>> Stamps(const Json& rows) {
  std::map<int, std::pair<int64_t, int64_t>> stamps;
  for (const Json& row : rows) stamps[row[0].get<int>()] = {row[1].get<int64_t>(), row[2].get<int64_t>()};
  return stamps;
}

// What one way of drawing measured, over all its rounds.
struct WayFigures {
  std::vector<double> roundP50;  // read back, one per round
  std::vector<double> roundCaptureP50;
  std::vector<double> whole, atPresent, capture, convert, middle, render, readBack;
  std::vector<double> encodeMs, decodeMs;  // per round
  int frames = 0;
  int lost = 0;
  double encoded = 0;
};

// The call every round runs in: bars on :A under the counter, alice sharing
// :A to bob, bob's view on :B read back by a thread of the bench's own.
class ShareCall {
 public:
  ShareCall(const Settings& settings, int fps)
      : settings_(settings), fps_(fps), screenA_(settings.width, settings.height),
        screenB_(settings.width, settings.height), pair_(settings.server, settings.host) {}
  ~ShareCall() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (gc_ != nullptr) XFreeGC(screenA_.display(), gc_);
    ::unsetenv("DISPLAY");
  }
  ShareCall(const ShareCall&) = delete;
  ShareCall& operator=(const ShareCall&) = delete;

  bool open();
  // Draws the counter at `drawFps`, starts the share after kLeadInFrames,
  // goes on for kWarmupFrames and settings.frames more, stops the share and
  // adds what the last settings.frames measured to `into`.
  bool round(int index, double drawFps, WayFigures& into);

 private:
  const Settings& settings_;
  const int fps_;
  XvfbDisplay screenA_;
  XvfbDisplay screenB_;
  // The engine hosts capture the display they inherit: set before they start.
  const bool displaySet_ = ::setenv("DISPLAY", screenA_.name().c_str(), 1) == 0;
  Window shown_ = 0;
  GC gc_ = nullptr;
  orvan::bench::EnginePair pair_;
  int nextCode_ = 1;

  std::atomic<bool> reading_{true};
  std::mutex seenMutex_;
  std::map<int, int64_t> seen_;  // code -> first read back on :B; guarded
  std::thread reader_;
};

bool ShareCall::open() {
  if (!screenA_.ok() || !screenB_.ok()) return Fail("Xvfb: " + screenA_.error() + screenB_.error());
  // :A shows colour bars (a full frame of content to encode) with the counter on top.
  Display* a = screenA_.display();
  shown_ = screenA_.createWindow(settings_.width, settings_.height);
  std::vector<uint8_t> bars =
      orvan::internal::PatternDesktopCapturer::PatternBgra(settings_.width, settings_.height);
  XImage* image = XCreateImage(a, DefaultVisual(a, DefaultScreen(a)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bars.data()), static_cast<unsigned>(settings_.width),
                               static_cast<unsigned>(settings_.height), 32, settings_.width * 4);
  gc_ = XCreateGC(a, shown_, 0, nullptr);
  XPutImage(a, shown_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(settings_.width),
            static_cast<unsigned>(settings_.height));
  image->data = nullptr;
  XDestroyImage(image);
  DrawCode(a, shown_, gc_, 0);

  if (!pair_.server.started()) return Fail("signaling server: " + pair_.server.startError());
  EngineHostProcess& alice = pair_.alice;
  EngineHostProcess& bob = pair_.bob;
  for (EngineHostProcess* host : {&alice, &bob}) {
    const Json reply = host->init({{"signalUrl", pair_.server.url()},
                                   {"camera", {{"enabled", false}}},
                                   {"desktop", host == &alice ? "platform" : "pattern"}});
    if (!reply.value("ok", false)) return Fail(host->name() + " did not start: " + reply.dump(), host);
  }
  alice.request({{"cmd", "encoderConfig"},
                 {"width", settings_.width},
                 {"height", settings_.height},
                 {"fps", fps_},
                 {"maxBitrate", kMaxBitrate}});
  const Json view = bob.request(
      {{"cmd", "showRemote"}, {"display", screenB_.name()}, {"width", settings_.width}, {"height", settings_.height}});
  if (!view.value("ok", false)) return Fail("bob's view: " + view.dump(), &bob);

  const std::string channel = "share-bench-" + std::to_string(::getpid()) + "-" + std::to_string(fps_);
  for (auto [host, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
    host->request({{"cmd", "join"},
                   {"channel", channel},
                   {"user", user},
                   {"token", pair_.server.mintToken("bench", channel, user)},
                   {"callType", 0}});
    if (host == &alice && alice.waitFor(EngineHostProcess::is("joinSuccess"), kSetupWait).is_null())
      return Fail("alice did not join", &alice);
  }
  if (bob.waitFor(EngineHostProcess::is("peerState", {{"peer", "alice"}, {"state", "connected"}}), kSetupWait)
          .is_null())
    return Fail("no connection", &bob);
  alice.request({{"cmd", "timeCodes"}, {"enabled", true}});

  // The bench reads :B on a connection of its own, about once a millisecond.
  reader_ = std::thread([this] {
    Display* b = XOpenDisplay(screenB_.name().c_str());
    int last = -1;
    while (b != nullptr && reading_.load()) {
      const int code = ReadCode(b);
      if (code >= 0 && code != last) {
        last = code;
        const int64_t now = SteadyUs();
        std::lock_guard<std::mutex> lock(seenMutex_);
        seen_.emplace(code, now);
      }
      // A pause between reads leaves the server free for the drawing renderer.
      std::this_thread::sleep_for(1ms);
    }
    if (b != nullptr) XCloseDisplay(b);
  });
  return true;
}

bool ShareCall::round(int index, double drawFps, WayFigures& into) {
  EngineHostProcess& alice = pair_.alice;
  EngineHostProcess& bob = pair_.bob;
  Display* a = screenA_.display();
  // The counter moves before the share starts and goes on, as content that
  // is already playing: the share's first capture falls at any phase of it.
  const int first = nextCode_;
  const int most = kLeadInFrames + kWarmupFrames + settings_.frames + kStartFrames;
  std::vector<int64_t> drawn(static_cast<size_t>(most), 0);
  std::atomic<int> drawnCount{0};
  std::atomic<bool> drawing{true};
  std::thread drawer([&] {
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / drawFps));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < most && drawing.load(); ++i) {
      std::this_thread::sleep_until(next);
      DrawCode(a, shown_, gc_, first + i);
      drawn[static_cast<size_t>(i)] = SteadyUs();
      drawnCount = i + 1;
      next += period;
    }
  });
  const auto waitForDrawn = [&drawnCount, most](int count) {
    while (drawnCount.load() < std::min(count, most)) std::this_thread::sleep_for(2ms);
  };
  const auto stopDrawing = [&] {
    drawing = false;
    drawer.join();
    nextCode_ += drawnCount.load();
  };

  waitForDrawn(kLeadInFrames);
  const int64_t requestUs = SteadyUs();
  size_t mark = alice.eventCount();
  alice.request({{"cmd", "screenShare"}, {"width", settings_.width}, {"height", settings_.height}, {"fps", fps_}});
  if (alice.waitFor(EngineHostProcess::is("screenShareStarted"), kSetupWait, mark).is_null()) {
    stopDrawing();
    return Fail("the share did not start", &alice);
  }
  const int counted = drawnCount.load() + kWarmupFrames;
  waitForDrawn(counted - kWarmupFrames / 2);
  const Json statsBefore[2] = {Stats(alice, "bob"), Stats(bob, "alice")};
  waitForDrawn(counted + settings_.frames);
  stopDrawing();
  std::this_thread::sleep_for(kDrainWait);
  const Json statsAfter[2] = {Stats(alice, "bob"), Stats(bob, "alice")};
  mark = alice.eventCount();
  alice.request({{"cmd", "stopScreenShare"}});
  if (alice.waitFor(EngineHostProcess::is("screenShareStopped"), kSetupWait, mark).is_null())
    return Fail("the share did not stop", &alice);
  const auto captured = Stamps(alice.request({{"cmd", "takeTimeCodes"}}).value("captured", Json::array()));
  const Json bobCodes = bob.request({{"cmd", "takeTimeCodes"}});
  const auto decoded = Stamps(bobCodes.value("shown", Json::array()));
  const auto presented = Stamps(bobCodes.value("presented", Json::array()));
  std::map<int, int64_t> seen;
  {
    std::lock_guard<std::mutex> lock(seenMutex_);
    seen = seen_;
  }

  // The phase: how long after the share's first capture the counter first
  // moved, in frame intervals of the capture rate.
  int64_t firstCaptureUs = INT64_MAX;
  for (const auto& [code, times] : captured) {
    if (times.second >= requestUs) firstCaptureUs = std::min(firstCaptureUs, times.second);
  }
  double phase = -1;
  for (int i = 0; i < drawnCount.load(); ++i) {
    if (drawn[static_cast<size_t>(i)] > firstCaptureUs) {
      phase = (drawn[static_cast<size_t>(i)] - firstCaptureUs) * fps_ / 1e6;
      break;
    }
  }

  std::vector<double> whole;
  std::vector<double> capture;
  int lost = 0;
  for (int i = counted; i < counted + settings_.frames && i < drawnCount.load(); ++i) {
    const int code = first + i;
    const int64_t drawnUs = drawn[static_cast<size_t>(i)];
    const auto p = presented.find(code);
    if (p != presented.end()) into.atPresent.push_back((p->second.first - drawnUs) / 1000.0);
    const auto s = seen.find(code);
    if (s == seen.end()) {
      ++lost;
      continue;
    }
    whole.push_back((s->second - drawnUs) / 1000.0);
    const auto c = captured.find(code);
    const auto d = decoded.find(code);
    if (c == captured.end() || d == decoded.end()) continue;
    // Captured rows: (arrival at the engine, the capturer's frame time).
    capture.push_back((c->second.second - drawnUs) / 1000.0);
    into.convert.push_back((c->second.first - c->second.second) / 1000.0);
    into.middle.push_back((d->second.first - c->second.first) / 1000.0);
    if (p == presented.end()) {
      // No present time (the renderer does not report it, or the frame was
      // replaced before it was drawn): render runs up to the read-back.
      into.render.push_back((s->second - d->second.first) / 1000.0);
    } else {
      into.render.push_back((p->second.first - d->second.first) / 1000.0);
      into.readBack.push_back((s->second - p->second.first) / 1000.0);
    }
  }
  const auto perFrameMs = [](const Json& before, const Json& after, const char* time, const char* count) {
    const double frames = after.value(count, 0.0) - before.value(count, 0.0);
    return frames > 0 ? 1000.0 * (after.value(time, 0.0) - before.value(time, 0.0)) / frames : 0.0;
  };
  into.encodeMs.push_back(perFrameMs(statsBefore[0], statsAfter[0], "totalEncodeTime", "framesEncoded"));
  into.decodeMs.push_back(perFrameMs(statsBefore[1], statsAfter[1], "totalDecodeTime", "framesDecoded"));
  into.encoded += statsAfter[0].value("framesEncoded", 0.0) - statsBefore[0].value("framesEncoded", 0.0);
  into.frames += settings_.frames;
  into.lost += lost;
  into.roundP50.push_back(Percentile(whole, 0.5));
  into.roundCaptureP50.push_back(Percentile(capture, 0.5));
  into.whole.insert(into.whole.end(), whole.begin(), whole.end());
  into.capture.insert(into.capture.end(), capture.begin(), capture.end());
  std::printf("  round %d, drawn at %.1f fps, first change %.2f of an interval after the share's first"
              " capture: p50 %.1f ms, capture %.1f ms, %zu of %d read back\n",
              index + 1, drawFps, phase, Percentile(whole, 0.5), Percentile(capture, 0.5), whole.size(),
              settings_.frames);
  std::fflush(stdout);
  return !whole.empty();
}

double GoalP50Ms(int fps) { return std::min(kGoalCapMs, 1000.0 / fps); }

void Report(const char* way, const WayFigures& f, int fps) {
  using orvan::bench::Describe;
  using orvan::bench::SpreadOf;
  std::printf(" drawn %s: %zu of %d frames read back (%d never shown, %.0f encoded)\n", way, f.whole.size(),
              f.frames, f.lost, f.encoded);
  const double median = SpreadOf(f.roundP50).median;
  const double goal = GoalP50Ms(fps);
  std::printf("  glass-to-glass p50 per round, median ms: %s  (goal < %.1f: %s)\n",
              Describe(SpreadOf(f.roundP50), 1).c_str(), goal, median < goal ? "met" : "missed");
  std::printf("  capture stage p50 per round, median ms: %s\n", Describe(SpreadOf(f.roundCaptureP50), 1).c_str());
  std::printf("  all frames, read back from :B: p50 %.1f  p95 %.1f  p99 %.1f\n", Percentile(f.whole, 0.5),
              Percentile(f.whole, 0.95), Percentile(f.whole, 0.99));
  if (!f.atPresent.empty()) {
    std::printf("  all frames, at the renderer's present: p50 %.1f  p95 %.1f  p99 %.1f  (%zu frames)\n",
                Percentile(f.atPresent, 0.5), Percentile(f.atPresent, 0.95), Percentile(f.atPresent, 0.99),
                f.atPresent.size());
  }
  const double encodeMs = Percentile(f.encodeMs, 0.5);
  const double decodeMs = Percentile(f.decodeMs, 0.5);
  const double stages[7] = {Percentile(f.capture, 0.5),
                            Percentile(f.convert, 0.5),
                            encodeMs,
                            std::max(0.0, Percentile(f.middle, 0.5) - encodeMs - decodeMs),
                            decodeMs,
                            Percentile(f.render, 0.5),
                            Percentile(f.readBack, 0.5)};
  double sum = 0;
  for (double stage : stages) sum += stage;
  const char* names[7] = {"capture", "convert", "encode", "network", "decode", "render", "read-back"};
  std::printf("  stage medians ms (share):");
  for (int i = 0; i < 7; ++i) std::printf(" %s %.1f (%.0f%%)", names[i], stages[i], sum > 0 ? 100 * stages[i] / sum : 0);
  std::printf("\n  encode+network+decode span median %.1f ms (network = span - encode - decode)\n",
              Percentile(f.middle, 0.5));
}

// All rounds at `fps`; prints their figures.
bool RunAt(const Settings& settings, int fps) {
  ShareCall call(settings, fps);
  if (!call.open()) return false;
  WayFigures atRate;
  WayFigures otherRate;
  std::printf("%dx%d@%d, %d rounds of %d frames each way:\n", settings.width, settings.height, fps, settings.rounds,
              settings.frames);
  const bool ok = orvan::bench::RunInTurns(
      settings.rounds,
      {[&](int round) { return call.round(round, fps, atRate); },
       [&](int round) { return call.round(round, fps * kOtherRate, otherRate); }});
  if (!ok) return false;
  std::printf("%dx%d@%d\n", settings.width, settings.height, fps);
  Report("at the capture rate", atRate, fps);
  Report("at 0.77 of the capture rate", otherRate, fps);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage,
                                        {{"--frames", &settings.frames, 10, 100000},
                                         {"--rounds", &settings.rounds, 1, 100},
                                         {"--fps", &settings.fps, 0, 120},
                                         {"--width", &settings.width, 320, 7680},
                                         {"--height", &settings.height, 240, 4320}},
                                        &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Every counter of a run is drawn once: they must fit the time code.
  if (2LL * settings.rounds * (kLeadInFrames + kWarmupFrames + kStartFrames + settings.frames) >= (1 << TimeCode::kBits)) {
    std::fputs("orvan-screen-share-bench: too many rounds and frames for the counter\n", stderr);
    return 2;
  }
  bool ok = true;
  for (int fps : settings.fps > 0 ? std::vector<int>{settings.fps} : std::vector<int>{30, 60}) {
    ok = RunAt(settings, fps) && ok;
  }
  return ok ? 0 : 1;
}
