#include "support/impaired_call.h"

#include <algorithm>
#include <map>
#include <thread>

#include "support/engine_host_process.h"
#include "support/shaped_link.h"
#include "support/signal_server_process.h"

namespace orvan::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kVhost[] = "mods";
constexpr int kOneToOne = 0;
constexpr auto kSampleInterval = 100ms;
constexpr auto kWait = 60s;
constexpr int kOneWayDelayMs = 20;

Json ImpairCommand(const ImpairmentSettings& s) {
  return {{"cmd", "impair"},
          {"delayMs", s.delayMs},
          {"randomLossPercent", s.randomLossPercent},
          {"burstLossPercent", s.burstLossPercent}};
}

// `key` of a host's reply, or `fallback` when no reply came in time (a
// loaded machine can keep a host from answering a request within its wait).
template <typename T>
T ReplyField(const Json& reply, const char* key, T fallback) {
  return reply.is_object() ? reply.value(key, fallback) : fallback;
}

// The watched log lines of `host`, and when each was written.
void TakeLogLines(const EngineHostProcess& host, std::vector<std::string>& lines, std::vector<int64_t>& ms) {
  for (const Json& e : host.events()) {
    if (e.value("event", "") != "log") continue;
    lines.push_back(e.value("text", ""));
    ms.push_back(e.value("ms", int64_t{0}));
  }
}

}  // namespace

std::vector<CallPhase> StandardProfile(std::chrono::milliseconds phaseLength) {
  ImpairmentSettings clean;
  clean.delayMs = kOneWayDelayMs;
  ImpairmentSettings random = clean;
  random.randomLossPercent = 2;
  ImpairmentSettings burst = clean;
  burst.burstLossPercent = 2;
  return {{"clean", 2000, clean, phaseLength},
          {"random-loss", 2000, random, phaseLength},
          {"burst-loss", 2000, burst, phaseLength},
          {"half-capacity", 1000, clean, phaseLength},
          {"restored", 2000, clean, phaseLength}};
}

ImpairedCallResult RunImpairedCall(SignalServerProcess& server, const ImpairedCallOptions& options) {
  ImpairedCallResult result;
  EngineHostProcess alice(options.engineHostPath, "alice");
  EngineHostProcess bob(options.engineHostPath, "bob");
  Json init = {{"signalUrl", server.url()},
               {"microphone", true},
               {"impairment", true},
               {"fieldTrials",
                {{"orvanMods", options.orvanMods}, {"referenceDiagnostics", options.referenceDiagnostics}}}};
  if (!options.internalConfigPath.empty()) init["internalConfig"] = options.internalConfigPath;
  for (EngineHostProcess* host : {&alice, &bob}) {
    // Only alice sends video; bob's camera stays off.
    Json camera = {{"width", options.camera.width},
                   {"height", options.camera.height},
                   {"fps", options.camera.fps},
                   {"noisy", true},
                   {"noiseAmplitude", options.camera.noiseAmplitude},
                   {"timeCode", options.glassToGlass}};
    if (host == &bob) camera["enabled"] = false;
    init["fieldTrials"]["without"] =
        host == &bob ? options.bobWithoutTrials : std::vector<std::string>{};
    init["camera"] = camera;
    if (!ReplyField(host->init(init), "ok", false)) {
      result.error = host->name() + " did not initialise";
      return result;
    }
    for (const std::string& text : options.watch) {
      host->request({{"cmd", "watchLog"}, {"text", text}});
    }
  }
  if (options.glassToGlass) {
    bob.request({{"cmd", "watchRemoteCodes"}});
  }
  alice.request({{"cmd", "encoderConfig"},
                 {"width", options.camera.width},
                 {"height", options.camera.height},
                 {"fps", options.camera.fps},
                 // The engine takes bits per second.
                 {"maxBitrate", options.camera.maxBitrateKbps * 1000}});
  if (!options.phases.empty()) {
    const CallPhase& first = options.phases.front();
    std::string error;
    if (!ShapeLoopback(first.rateKbit, &error)) {
      result.error = error;
      return result;
    }
    alice.request(ImpairCommand(first.impairment));
    bob.request(ImpairCommand(first.impairment));
  }
  auto join = [&](EngineHostProcess& host, const std::string& user) {
    return ReplyField(host.request({{"cmd", "join"},
                                    {"channel", options.channel},
                                    {"user", user},
                                    {"token", server.mintToken(kVhost, options.channel, user)},
                                    {"callType", kOneToOne}}),
                      "ok", false);
  };
  if (!join(alice, "alice") || alice.waitFor(EngineHostProcess::is("joinSuccess"), kWait).is_null() ||
      !join(bob, "bob")) {
    result.error = "the engines did not join";
    result.logs = alice.logText() + bob.logText();
    return result;
  }
  bob.request({{"cmd", "mediaOptions"}, {"publishVideo", false}});
  const auto connected = [](const std::string& peer) {
    return EngineHostProcess::is("peerState", {{"peer", peer}, {"state", "connected"}});
  };
  if (alice.waitFor(connected("bob"), kWait).is_null() ||
      bob.waitFor(connected("alice"), kWait).is_null()) {
    result.error = "the engines did not connect";
    result.logs = alice.logText() + bob.logText();
    return result;
  }

  const auto start = std::chrono::steady_clock::now();
  result.startMs = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  for (const CallPhase& phase : options.phases) {
    std::string error;
    if (!ShapeLoopback(phase.rateKbit, &error)) {
      result.error = error;
      break;
    }
    alice.request(ImpairCommand(phase.impairment));
    bob.request(ImpairCommand(phase.impairment));
    result.phaseStarts.push_back(result.samples.size());
    const auto phaseEnd = std::chrono::steady_clock::now() + phase.length;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < phaseEnd) {
      const Json reply = bob.request({{"cmd", "stats"}, {"peer", "alice"}}, 5s);
      next += kSampleInterval;
      if (!reply.is_object()) {  // no figures for this moment; the next sample has them
        next = std::chrono::steady_clock::now();
        continue;
      }
      const Json stats = reply.value("stats", Json::object());
      CallSample sample;
      sample.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      sample.framesDecoded = stats.value("framesDecoded", uint64_t{0});
      sample.videoBytesReceived = stats.value("videoBytesReceived", uint64_t{0});
      if (!result.samples.empty()) sample.alice = result.samples.back().alice;
      if (options.senderStats && result.samples.size() % kSenderStatsEvery == 0) {
        const Json sent = ReplyField(alice.request({{"cmd", "stats"}, {"peer", "bob"}}, 5s), "stats", Json::object());
        sample.alice.bytes = sent.value("bytesSent", uint64_t{0});
        sample.alice.videoBytes = sent.value("videoBytesSent", uint64_t{0});
        sample.alice.retransmittedBytes = sent.value("videoRetransmittedBytesSent", uint64_t{0});
        sample.alice.videoHeaderBytes = sent.value("videoHeaderBytesSent", uint64_t{0});
        sample.alice.framesEncoded = sent.value("framesEncoded", uint64_t{0});
        sample.alice.framesSent = sent.value("framesSent", uint64_t{0});
      }
      result.samples.push_back(sample);
      std::this_thread::sleep_until(next);
    }
  }
  if (options.glassToGlass) {
    // Codes repeat only after 65536 frames; a frame rendered twice counts once.
    std::map<int, int64_t> capturedUs;
    for (const Json& row : ReplyField(alice.request({{"cmd", "takeTimeCodes"}}), "captured", Json::array())) {
      capturedUs.emplace(row.at(0).get<int>(), row.at(1).get<int64_t>());
    }
    for (const Json& row : ReplyField(bob.request({{"cmd", "takeTimeCodes"}}), "rendered", Json::array())) {
      const auto it = capturedUs.find(row.at(0).get<int>());
      const int64_t renderedUs = row.at(1).get<int64_t>();
      if (it != capturedUs.end() && renderedUs >= it->second) {
        result.glassToGlassMs.push_back((renderedUs - it->second) / 1000.0);
      }
    }
  }
  for (EngineHostProcess* host : {&alice, &bob}) {
    result.datagramsLost += ReplyField(host->request(ImpairCommand({})), "lost", uint64_t{0});
    host->request({{"cmd", "sync"}});
  }
  std::string ignored;
  ClearLoopbackShaping(&ignored);
  TakeLogLines(alice, result.aliceLog, result.aliceLogMs);
  TakeLogLines(bob, result.bobLog, result.bobLogMs);
  result.logs = alice.logText() + bob.logText();
  return result;
}

CallFigures FiguresOf(const ImpairedCallResult& result, size_t dropPhase, size_t restoredPhase) {
  CallFigures figures;
  const std::vector<CallSample>& s = result.samples;
  if (s.size() < 2) return figures;
  // Times at which new frames had been decoded.
  std::vector<int64_t> frameTimes;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].framesDecoded > s[i - 1].framesDecoded) frameTimes.push_back(s[i].ms);
  }
  const double seconds = (s.back().ms - s.front().ms) / 1000.0;
  const uint64_t frames = s.back().framesDecoded - s.front().framesDecoded;
  figures.receivedFps = seconds > 0 ? frames / seconds : 0;
  if (frames > 0 && frameTimes.size() >= 2) {
    const double meanMs = seconds * 1000.0 / static_cast<double>(frames);
    const double threshold = std::max(3 * meanMs, meanMs + 150);
    int freezes = 0;
    int64_t frozenMs = 0;
    for (size_t i = 1; i < frameTimes.size(); ++i) {
      const int64_t gap = frameTimes[i] - frameTimes[i - 1];
      if (gap > threshold) {
        ++freezes;
        frozenMs += gap;
      }
    }
    figures.freezesPerMinute = seconds > 0 ? freezes * 60.0 / seconds : 0;
    figures.frozenPercent = seconds > 0 ? frozenMs / (10.0 * seconds) : 0;
  }
  // Video rate over the second ending at sample i.
  const auto rateAt = [&](size_t i) -> double {
    size_t j = i;
    while (j > 0 && s[i].ms - s[j - 1].ms <= 1000) --j;
    const int64_t span = s[i].ms - s[j].ms;
    return span > 0 ? (s[i].videoBytesReceived - s[j].videoBytesReceived) * 8.0 / span : 0;
  };
  for (size_t p = 0; p < result.phaseStarts.size(); ++p) {
    const size_t from = result.phaseStarts[p];
    const size_t to = p + 1 < result.phaseStarts.size() ? result.phaseStarts[p + 1] : s.size();
    const int64_t span = to > from + 1 ? s[to - 1].ms - s[from].ms : 0;
    figures.phaseKbps.push_back(
        span > 0 ? (s[to - 1].videoBytesReceived - s[from].videoBytesReceived) * 8.0 / span : 0);
  }
  if (!result.glassToGlassMs.empty()) {
    std::vector<double> sorted = result.glassToGlassMs;
    std::sort(sorted.begin(), sorted.end());
    figures.glassToGlassP95Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
  }
  if (dropPhase < result.phaseStarts.size() && restoredPhase < result.phaseStarts.size() &&
      result.phaseStarts[dropPhase] > 0) {
    const double before = rateAt(result.phaseStarts[dropPhase] - 1);
    const size_t from = result.phaseStarts[restoredPhase];
    const size_t to = restoredPhase + 1 < result.phaseStarts.size()
                          ? result.phaseStarts[restoredPhase + 1]
                          : s.size();
    figures.recoverySeconds = (s[to - 1].ms - s[from].ms) / 1000.0;
    for (size_t i = from; i < to; ++i) {
      if (rateAt(i) >= 0.9 * before) {
        figures.recoverySeconds = (s[i].ms - s[from].ms) / 1000.0;
        break;
      }
    }
  }
  return figures;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& log, const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<int64_t> TimesOfLinesWith(const std::vector<std::string>& log, const std::vector<int64_t>& ms,
                                      const std::string& text) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < log.size() && i < ms.size(); ++i) {
    if (log[i].find(text) != std::string::npos) times.push_back(ms[i]);
  }
  return times;
}

}  // namespace orvan::test
