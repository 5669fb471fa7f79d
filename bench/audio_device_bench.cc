// orvan-audio-device-bench: what the audio-device family costs on a real
// PulseAudio server. Starts a private server with a number of null sinks and
// sources (tests/support/pulse_server.h) and prints:
//  - enumeration: one endpoint snapshot (device list plus both defaults),
//    against the bare device listing of the HAL as the reference;
//  - event latency: from the start of a `pactl set-default-sink` to the
//    DEFAULT_CHANGED event at the C callback, against the time to the raw
//    server notification (the HAL watch) and the pactl run itself.
// Median and p90 in milliseconds, and the ratios.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_percentile.h"
#include "orvan/orvan_audio_devices.h"
#include "platform/audio_hal.h"
#include "streaming/audio_devices/audio_endpoints.h"
#include "support/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 20;
constexpr int kDefaultDevices = 8;
constexpr int kEnumerationsPerRun = 10;
constexpr auto kEventWait = std::chrono::seconds(10);

const char kUsage[] =
    "usage: orvan-audio-device-bench [--runs N] [--devices N]\n"
    "\n"
    "Starts a private PulseAudio server with N null sinks and N null sources\n"
    "(default 8) and measures, over --runs rounds (default 20), the cost of one\n"
    "audio endpoint snapshot and the latency from a pactl default-sink change to\n"
    "the SDK's device event. Prints median and p90 in milliseconds.\n";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using orvan::bench::Percentile;

void Print(const char* label, const std::vector<double>& values) {
  std::printf("%-40s median %8.3f ms   p90 %8.3f ms\n", label, Percentile(values, 0.5),
              Percentile(values, 0.9));
}

// Moments at which the watch and the C callback last saw a default change.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  Clock::time_point watch;
  Clock::time_point event;
  std::string eventId;

  static void OnEvent(void* self, const OrvanAudioDeviceEvent* e) {
    auto* a = static_cast<Arrivals*>(self);
    if (e->type != ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED || e->isInput) return;
    std::lock_guard<std::mutex> guard(a->lock);
    a->event = Clock::now();
    a->eventId = e->deviceId;
    a->changed.notify_all();
  }
};

bool ParseCount(const char* text, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 1000) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  int devices = kDefaultDevices;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    int* target = arg == "--runs" ? &runs : arg == "--devices" ? &devices : nullptr;
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[i + 1], target)) {
      std::fprintf(stderr, "orvan-audio-device-bench: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
  }

  std::vector<std::string> script;
  for (int i = 0; i < devices; ++i) {
    script.push_back("load-module module-null-sink sink_name=bench_sink_" + std::to_string(i) +
                     " rate=48000 sink_properties=device.description=BenchSink" + std::to_string(i));
    script.push_back("load-module module-null-source source_name=bench_source_" +
                     std::to_string(i) + " rate=48000 description=BenchSource" + std::to_string(i));
  }
  orvan::test::PulseServer server(script);
  if (!server.ok()) {
    std::fprintf(stderr, "orvan-audio-device-bench: %s\n", server.error().c_str());
    return 1;
  }
  auto hal = std::shared_ptr<orvan::internal::IAudioHal>(
      orvan::internal::CreatePulseAudioHal(server.address()));
  orvan::internal::ReplaceProcessAudioHal(hal);

  // Enumeration: ours (snapshot) against the HAL's bare listing.
  std::vector<double> snapshotMs, listMs;
  for (int run = 0; run < runs * kEnumerationsPerRun; ++run) {
    std::vector<orvan::internal::AudioHalDevice> list;
    auto start = Clock::now();
    if (hal->listDevices(list) != orvan::internal::AudioHalStatus::kOk) {
      std::fprintf(stderr, "orvan-audio-device-bench: listing failed\n");
      return 1;
    }
    listMs.push_back(Ms(Clock::now() - start));
    orvan::internal::AudioEndpointSnapshot snapshot;
    start = Clock::now();
    if (orvan::internal::ReadAudioEndpoints(*hal, snapshot) != 0) {
      std::fprintf(stderr, "orvan-audio-device-bench: snapshot failed\n");
      return 1;
    }
    snapshotMs.push_back(Ms(Clock::now() - start));
  }

  // Event latency: toggle the default sink and time each stage.
  Arrivals arrivals;
  auto watch = hal->watch([&] {
    std::lock_guard<std::mutex> guard(arrivals.lock);
    arrivals.watch = Clock::now();
  });
  if (!watch || orvan_set_audio_device_event_callback(&Arrivals::OnEvent, &arrivals) != 0) {
    std::fprintf(stderr, "orvan-audio-device-bench: cannot watch the server\n");
    return 1;
  }
  std::vector<double> pactlMs, watchMs, eventMs;
  for (int run = 0; run < runs; ++run) {
    const std::string target = "bench_sink_" + std::to_string((run + 1) % devices);
    const auto start = Clock::now();
    if (server.pactl("set-default-sink " + target) != 0) {
      std::fprintf(stderr, "orvan-audio-device-bench: pactl failed\n");
      return 1;
    }
    const auto pactlDone = Clock::now();
    std::unique_lock<std::mutex> lock(arrivals.lock);
    if (!arrivals.changed.wait_for(lock, kEventWait, [&] {
          return arrivals.eventId == target && arrivals.event >= start;
        })) {
      std::fprintf(stderr, "orvan-audio-device-bench: no event for %s\n", target.c_str());
      return 1;
    }
    pactlMs.push_back(Ms(pactlDone - start));
    watchMs.push_back(Ms(arrivals.watch - start));
    eventMs.push_back(Ms(arrivals.event - start));
  }
  orvan_set_audio_device_event_callback(nullptr, nullptr);

  std::printf("devices: %d sinks, %d sources (plus monitors); %d rounds\n", devices, devices, runs);
  Print("HAL device listing (reference)", listMs);
  Print("endpoint snapshot", snapshotMs);
  std::printf("%-40s %.2f\n", "snapshot / listing (median)",
              Percentile(snapshotMs, 0.5) / Percentile(listMs, 0.5));
  Print("pactl set-default-sink run", pactlMs);
  Print("pactl start -> server notification", watchMs);
  Print("pactl start -> DEFAULT_CHANGED event", eventMs);
  std::printf("%-40s %.3f ms\n", "event after notification (median)",
              Percentile(eventMs, 0.5) - Percentile(watchMs, 0.5));
  return 0;
}
