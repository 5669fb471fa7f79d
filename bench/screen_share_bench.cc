// orvan-screen-share-bench: glass-to-glass latency of engine screen sharing.
// Two Xvfb displays, :A and :B, orvan-signal on 127.0.0.1 and two engine host
// processes (tests/support/engine_host_process.h) in a ONE_TO_ONE call. The
// bench draws a frame counter as blocks (tests/support/time_code.h) on :A
// at the frame rate; alice captures :A with the X11 capturer and shares it
// with software encoding; bob decodes it and draws it with the GL renderer
// in a window on :B, which the bench reads back. For each counter: drawn ->
// captured (capture) -> handed to the engine in I420 (convert) -> decoded at
// bob (encode, network, decode) -> presented by bob's renderer, the picture
// on the server (render) -> read back on :B (read-back). Encode and decode
// are the libwebrtc statistics' per-frame means; network is the rest of the
// middle span (pacing and jitter buffer included). Prints p50, p95 and p99 of
// the whole span over N frames (default 600) at 1080p30 and 1080p60, read back
// and at the present, and each stage's median with its share of the sum of
// medians.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_percentile.h"
#include "engine_pair.h"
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

constexpr int kDefaultFrames = 600;
constexpr int kWarmupFrames = 90;
constexpr int kMaxBitrate = 8'000'000;
constexpr auto kSetupWait = 60s;

const char kUsage[] =
    "usage: orvan-screen-share-bench [--frames N] [--fps F] [--width W] [--height H]\n"
    "                                [--server PATH] [--host PATH]\n"
    "\n"
    "Glass-to-glass latency of screen sharing between two engines in separate\n"
    "processes on 127.0.0.1: a counter drawn on one Xvfb display, captured, encoded\n"
    "in software, sent, decoded and drawn (GL renderer; ORVAN_RENDERER=avsamplelayer\n"
    "for the software one) on a second display,\n"
    "read back there. N frames (default 600) at F fps (default: 30, then 60) and\n"
    "W x H (default 1920 x 1080). Prints p50/p95/p99 and each stage's median.\n";

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Settings {
  int frames = kDefaultFrames;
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

// One run at `fps`; prints its line of figures.
bool RunAt(const Settings& settings, int fps) {
  XvfbDisplay screenA(settings.width, settings.height);
  XvfbDisplay screenB(settings.width, settings.height);
  if (!screenA.ok() || !screenB.ok()) return Fail("Xvfb: " + screenA.error() + screenB.error());

  // :A shows colour bars (a full frame of content to encode) with the counter on top.
  Display* a = screenA.display();
  const Window shown = screenA.createWindow(settings.width, settings.height);
  std::vector<uint8_t> bars = orvan::internal::PatternDesktopCapturer::PatternBgra(settings.width, settings.height);
  XImage* image = XCreateImage(a, DefaultVisual(a, DefaultScreen(a)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bars.data()), static_cast<unsigned>(settings.width),
                               static_cast<unsigned>(settings.height), 32, settings.width * 4);
  GC gc = XCreateGC(a, shown, 0, nullptr);
  XPutImage(a, shown, gc, image, 0, 0, 0, 0, static_cast<unsigned>(settings.width),
            static_cast<unsigned>(settings.height));
  image->data = nullptr;
  XDestroyImage(image);
  DrawCode(a, shown, gc, 0);

  ::setenv("DISPLAY", screenA.name().c_str(), 1);
  orvan::bench::EnginePair pair(settings.server, settings.host);
  if (!pair.server.started()) return Fail("signaling server: " + pair.server.startError());
  for (EngineHostProcess* host : {&pair.alice, &pair.bob}) {
    const Json reply = host->init({{"signalUrl", pair.server.url()},
                                   {"camera", {{"enabled", false}}},
                                   {"desktop", host == &pair.alice ? "platform" : "pattern"}});
    if (!reply.value("ok", false)) return Fail(host->name() + " did not start: " + reply.dump(), host);
  }
  EngineHostProcess& alice = pair.alice;
  EngineHostProcess& bob = pair.bob;
  alice.request({{"cmd", "encoderConfig"},
                 {"width", settings.width},
                 {"height", settings.height},
                 {"fps", fps},
                 {"maxBitrate", kMaxBitrate}});
  const Json view = bob.request(
      {{"cmd", "showRemote"}, {"display", screenB.name()}, {"width", settings.width}, {"height", settings.height}});
  if (!view.value("ok", false)) return Fail("bob's view: " + view.dump(), &bob);

  const std::string channel = "share-bench-" + std::to_string(::getpid());
  for (auto [host, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
    host->request({{"cmd", "join"},
                   {"channel", channel},
                   {"user", user},
                   {"token", pair.server.mintToken("bench", channel, user)},
                   {"callType", 0}});
    if (host == &alice && alice.waitFor(EngineHostProcess::is("joinSuccess"), kSetupWait).is_null())
      return Fail("alice did not join", &alice);
  }
  if (bob.waitFor(EngineHostProcess::is("peerState", {{"peer", "alice"}, {"state", "connected"}}), kSetupWait)
          .is_null())
    return Fail("no connection", &bob);
  alice.request({{"cmd", "timeCodes"}, {"enabled", true}});
  alice.request({{"cmd", "screenShare"}, {"width", settings.width}, {"height", settings.height}, {"fps", fps}});
  if (alice.waitFor(EngineHostProcess::is("screenShareStarted"), kSetupWait).is_null())
    return Fail("the share did not start", &alice);

  // The bench reads :B on a connection of its own, about once a millisecond.
  std::atomic<bool> reading{true};
  std::map<int, int64_t> seen;
  std::thread reader([&] {
    Display* b = XOpenDisplay(screenB.name().c_str());
    int last = -1;
    while (b != nullptr && reading.load()) {
      const int code = ReadCode(b);
      if (code >= 0 && code != last) {
        last = code;
        if (!seen.count(code)) seen[code] = SteadyUs();
      }
      // A pause between reads leaves the server free for the drawing renderer.
      std::this_thread::sleep_for(1ms);
    }
    if (b != nullptr) XCloseDisplay(b);
  });

  const int total = kWarmupFrames + settings.frames;
  std::vector<int64_t> drawn(total + 1, 0);
  Json statsBefore[2];
  const auto period = std::chrono::microseconds(1'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (int k = 1; k <= total; ++k) {
    if (k == kWarmupFrames + 1) {
      statsBefore[0] = Stats(alice, "bob");
      statsBefore[1] = Stats(bob, "alice");
      next = std::chrono::steady_clock::now();
    }
    DrawCode(a, shown, gc, k);
    drawn[k] = SteadyUs();
    next += period;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(1s);
  reading = false;
  reader.join();
  const Json statsAfter[2] = {Stats(alice, "bob"), Stats(bob, "alice")};
  const Json captured = alice.request({{"cmd", "takeTimeCodes"}}).value("captured", Json::array());
  const Json bobCodes = bob.request({{"cmd", "takeTimeCodes"}});
  const Json decoded = bobCodes.value("shown", Json::array());
  const Json presented = bobCodes.value("presented", Json::array());
  XFreeGC(a, gc);

  std::map<int, std::pair<int64_t, int64_t>> capturedAt;  // code -> (arrival, frame time)
  for (const Json& row : captured) capturedAt[row[0].get<int>()] = {row[1].get<int64_t>(), row[2].get<int64_t>()};
  std::map<int, int64_t> decodedAt;
  for (const Json& row : decoded) decodedAt[row[0].get<int>()] = row[1].get<int64_t>();
  std::map<int, int64_t> presentedAt;
  for (const Json& row : presented) presentedAt[row[0].get<int>()] = row[1].get<int64_t>();

  std::vector<double> whole, atPresent, capture, convert, middle, render, readBack;
  int lost = 0;
  for (int k = kWarmupFrames + 1; k <= total; ++k) {
    const auto p = presentedAt.find(k);
    if (p != presentedAt.end()) atPresent.push_back((p->second - drawn[k]) / 1000.0);
    const auto s = seen.find(k);
    if (s == seen.end()) {
      ++lost;
      continue;
    }
    whole.push_back((s->second - drawn[k]) / 1000.0);
    const auto c = capturedAt.find(k);
    const auto d = decodedAt.find(k);
    if (c == capturedAt.end() || d == decodedAt.end()) continue;
    capture.push_back((c->second.second - drawn[k]) / 1000.0);
    convert.push_back((c->second.first - c->second.second) / 1000.0);
    middle.push_back((d->second - c->second.first) / 1000.0);
    if (p == presentedAt.end()) {
      // No present time (the renderer does not report it, or the frame was
      // replaced before it was drawn): render runs up to the read-back.
      render.push_back((s->second - d->second) / 1000.0);
    } else {
      render.push_back((p->second - d->second) / 1000.0);
      readBack.push_back((s->second - p->second) / 1000.0);
    }
  }
  const auto perFrameMs = [](const Json& before, const Json& after, const char* time, const char* count) {
    const double frames = after.value(count, 0.0) - before.value(count, 0.0);
    return frames > 0 ? 1000.0 * (after.value(time, 0.0) - before.value(time, 0.0)) / frames : 0.0;
  };
  const double encodeMs = perFrameMs(statsBefore[0], statsAfter[0], "totalEncodeTime", "framesEncoded");
  const double decodeMs = perFrameMs(statsBefore[1], statsAfter[1], "totalDecodeTime", "framesDecoded");
  const double encoded = statsAfter[0].value("framesEncoded", 0.0) - statsBefore[0].value("framesEncoded", 0.0);

  const double stages[7] = {Percentile(capture, 0.5), Percentile(convert, 0.5), encodeMs,
                            std::max(0.0, Percentile(middle, 0.5) - encodeMs - decodeMs), decodeMs,
                            Percentile(render, 0.5), Percentile(readBack, 0.5)};
  double sum = 0;
  for (double stage : stages) sum += stage;
  const auto share = [sum](double ms) { return sum > 0 ? 100.0 * ms / sum : 0.0; };
  std::printf("%dx%d@%d: %zu of %d frames read back (%d never shown, %.0f encoded)\n", settings.width,
              settings.height, fps, whole.size(), settings.frames, lost, encoded);
  const auto counted = [&](const auto& stamps) {
    return std::count_if(stamps.begin(), stamps.end(),
                         [](const auto& entry) { return entry.first > kWarmupFrames; });
  };
  std::printf("  counters seen: captured %td, decoded %td, presented %td, read back %td\n", counted(capturedAt),
              counted(decodedAt), counted(presentedAt), counted(seen));
  std::printf("  glass-to-glass ms, read back from :B: p50 %.1f  p95 %.1f  p99 %.1f  (goal p50 < 30: %s)\n",
              Percentile(whole, 0.5), Percentile(whole, 0.95), Percentile(whole, 0.99),
              Percentile(whole, 0.5) < 30 ? "met" : "missed");
  if (!atPresent.empty()) {
    std::printf("  glass-to-glass ms, at the renderer's present: p50 %.1f  p95 %.1f  p99 %.1f  (%zu frames)\n",
                Percentile(atPresent, 0.5), Percentile(atPresent, 0.95), Percentile(atPresent, 0.99),
                atPresent.size());
  }
  const char* names[7] = {"capture", "convert", "encode", "network", "decode", "render", "read-back"};
  std::printf("  stage medians ms (share):");
  for (int i = 0; i < 7; ++i) std::printf(" %s %.1f (%.0f%%)", names[i], stages[i], share(stages[i]));
  std::printf("\n  encode+network+decode span median %.1f ms (network = span - encode - decode)\n",
              Percentile(middle, 0.5));
  std::fflush(stdout);
  ::unsetenv("DISPLAY");
  return !whole.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage,
                                        {{"--frames", &settings.frames, 10, 100000},
                                         {"--fps", &settings.fps, 0, 120},
                                         {"--width", &settings.width, 320, 7680},
                                         {"--height", &settings.height, 240, 4320}},
                                        &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  bool ok = true;
  for (int fps : settings.fps > 0 ? std::vector<int>{settings.fps} : std::vector<int>{30, 60}) {
    ok = RunAt(settings, fps) && ok;
  }
  return ok ? 0 : 1;
}
