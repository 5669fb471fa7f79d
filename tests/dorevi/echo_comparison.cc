#include "echo_comparison.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "dorevi/microphone_preset.h"
#include "support/echo/speech.h"
#ifdef ORVAN_HAVE_ZEMBRA
#include "zembra/zembra.h"
#endif

namespace orvan::test {
namespace {

constexpr int kRate = kComparisonRateHz;
constexpr int kFrame = kRate / 100;
constexpr double kRoomSeconds = 14.0;
constexpr double kSettledFromS = 4.0;
constexpr double kChangeAtS = kRoomChangeAtS;
constexpr double kSettledAfterChangeS = 3.0;
// An 80 ms move is taken only once nearly every recent delay vote agrees on
// the new lag, about 2.6 s of this speech after the move; the filter then
// re-converges on the new alignment (within 2 s). The room runs 2 s longer so
// that the settled window is as long as the other rooms'.
constexpr double kSettledAfterDelayChangeS = 5.0;
constexpr double kDelayRoomSeconds = kRoomSeconds + kSettledAfterDelayChangeS - kSettledAfterChangeS;
constexpr double kNearFromS = 5.0;
constexpr double kNearMeasuredFromS = 6.0;
constexpr int kSpeexFilterSamples = kRate / 5;

}  // namespace

std::shared_ptr<EchoFrameStep> Aec3Step(bool noise_suppression) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = noise_suppression;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  config.pipeline.maximum_internal_processing_rate = 32000;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(webrtc::EchoCanceller3Config()));
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  if (!apm) return nullptr;
  auto copy = std::make_shared<std::vector<int16_t>>(kFrame);
  const webrtc::StreamConfig stream(kRate, 1);
  return std::make_shared<EchoFrameStep>([apm, copy, stream](const int16_t* render, const int16_t* capture,
                                                             int16_t* out, int n) {
    std::copy(render, render + n, copy->begin());
    return apm->ProcessReverseStream(copy->data(), stream, stream, copy->data()) == 0 &&
           apm->ProcessStream(capture, stream, stream, out) == 0;
  });
}

std::shared_ptr<EchoFrameStep> SpeexStep() {
  std::shared_ptr<SpeexEchoState> echo(speex_echo_state_init(kFrame, kSpeexFilterSamples), speex_echo_state_destroy);
  std::shared_ptr<SpeexPreprocessState> pre(speex_preprocess_state_init(kFrame, kRate), speex_preprocess_state_destroy);
  if (!echo || !pre) return nullptr;
  int rate = kRate;
  speex_echo_ctl(echo.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(pre.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echo.get());
  return std::make_shared<EchoFrameStep>([echo, pre](const int16_t* render, const int16_t* capture, int16_t* out, int) {
    speex_echo_cancellation(echo.get(), capture, render, out);
    speex_preprocess_run(pre.get(), out);
    return true;
  });
}

namespace {

#ifdef ORVAN_HAVE_ZEMBRA
std::shared_ptr<EchoFrameStep> ZembraStep() {
  std::shared_ptr<zembra> z(zembra_create_full(kRate, 1, 1, nullptr, 1), zembra_destroy);
  if (!z) return nullptr;
  return std::make_shared<EchoFrameStep>([z](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
    return zembra_feed_render(z.get(), render, n) == 0 && zembra_process_capture(z.get(), capture, out, n) == 0;
  });
}
#endif

double Seconds(const std::vector<int16_t>& x) { return static_cast<double>(x.size()) / kRate; }

constexpr double kPinkNoiseDbfs = -38;
constexpr double kNoiseLeadS = 2.0;

// Pink noise (power falling 3 dB an octave: Voss-McCartney over 16 rows of
// held random values), the same sequence every time, added at level_dbfs.
void AddPinkNoise(std::vector<int16_t>* x, double level_dbfs) {
  uint32_t state = 12345;
  const auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  };
  std::vector<double> rows(16, 0.0), noise(x->size());
  double energy = 0;
  for (size_t i = 0; i < noise.size(); ++i) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (((i + 1) & ((size_t{1} << r) - 1)) == 0) rows[r] = uniform();
    }
    double v = uniform();
    for (double r : rows) v += r;
    noise[i] = v;
    energy += v * v;
  }
  const double scale = 32768.0 * std::pow(10.0, level_dbfs / 20) / std::sqrt(energy / static_cast<double>(noise.size()) + 1e-12);
  for (size_t i = 0; i < noise.size(); ++i) {
    const double v = (*x)[i] + scale * noise[i];
    (*x)[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
}

// How many samples `out` trails `in` (to 1 ms, up to 300 ms): the lag that best
// lines up their 1 ms energy envelopes.
size_t OutputLag(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  const size_t piece = kRate / 1000;
  auto envelope = [piece](const std::vector<int16_t>& x) {
    std::vector<double> e(x.size() / piece);
    for (size_t p = 0; p < e.size(); ++p) {
      for (size_t i = p * piece; i < (p + 1) * piece; ++i) e[p] += static_cast<double>(x[i]) * x[i];
      e[p] = std::sqrt(e[p]);
    }
    return e;
  };
  const std::vector<double> a = envelope(in), b = envelope(out);
  size_t best = 0;
  double best_sum = -1;
  for (size_t lag = 0; lag <= 300 && lag < b.size(); ++lag) {
    double sum = 0;
    for (size_t p = 0; p + lag < b.size() && p < a.size(); ++p) sum += a[p] * b[p + lag];
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best * piece;
}

}  // namespace

aec_uplink_config SdkUplinkConfig(int nlp_mode) { return dorevi::MicrophonePreset(nlp_mode); }

std::shared_ptr<EchoFrameStep> UplinkStep(const aec_uplink_config& config, int agc_mode, int ans_mode) {
  aec_uplink* raw = nullptr;
  const int result = aec_uplink_create(&config, &raw);
  if (!raw || (result != AEC_OK && result != AEC_WARN_AI_NLP_UNAVAILABLE)) return nullptr;
  std::shared_ptr<aec_uplink> uplink(raw, aec_uplink_destroy);
  if (agc_mode != 0 && aec_uplink_set_agc_mode(uplink.get(), agc_mode) != AEC_OK) return nullptr;
  if (ans_mode >= 0 && aec_uplink_set_ans_mode(uplink.get(), ans_mode) != AEC_OK) return nullptr;
  return std::make_shared<EchoFrameStep>([uplink](const int16_t* render, const int16_t* capture, int16_t* out, int n) {
    return aec_uplink_process_render_audio(uplink.get(), 0, render, static_cast<size_t>(n)) == AEC_OK &&
           aec_uplink_process_capture_audio(uplink.get(), capture, out, static_cast<size_t>(n), 0) == AEC_OK;
  });
}

std::vector<EchoCanceller> ComparedCancellers(bool with_speex) {
  std::vector<EchoCanceller> list = {{"uplink (dorevi)", [] { return UplinkStep(SdkUplinkConfig(2)); }}};
#ifdef ORVAN_HAVE_ZEMBRA
  list.push_back({"libzembra full", ZembraStep});
#endif
  if (with_speex) list.push_back({"uplink, noise gate", [] { return UplinkStep(SdkUplinkConfig(2), 0, 0); }});
  list.push_back({"AEC3 alone", [] { return Aec3Step(false); }});
  if (with_speex) {
    list.push_back({"AEC3 + WebRTC NS", [] { return Aec3Step(true); }});
    list.push_back({"SpeexDSP", SpeexStep});
  }
  return list;
}

const std::vector<RoomCase>& Rooms() {
  static const std::vector<RoomCase> rooms = {
      {Room::kSingleTalk, "single talk"},
      {Room::kDoubleTalk, "double talk"},
      {Room::kPathChange, "echo path change"},
      {Room::kDelayChange, "delay change"},
      {Room::kNoisySpeech, "noisy speech"},
      {Room::kLoudNoiseSpeech, "loud white noise"},
      {Room::kPinkNoiseSpeech, "pink noise"},
  };
  return rooms;
}

EchoScenario MakeRoom(Room room, bool* spoken) {
  static const std::vector<int16_t> far_speech = SpokenSentences(Talker::kFarEnd, kRate);
  static const std::vector<int16_t> near_speech = SpokenSentences(Talker::kNearEnd, kRate);
  if (spoken) *spoken = !far_speech.empty() && !near_speech.empty();
  EchoScenarioSettings s;
  s.sample_rate_hz = kRate;
  s.seconds = kRoomSeconds;
  s.far_signal = far_speech;
  s.near_signal = near_speech;
  // A small loudspeaker driven a little hard.
  s.loudspeaker_drive = 1.5;
  switch (room) {
    case Room::kSingleTalk:
      break;
    case Room::kDoubleTalk:
      s.near_from_s = kNearFromS;
      break;
    case Room::kPathChange:
      s.change_at_s = kChangeAtS;
      s.changed_path = s.path;
      s.changed_path.gain_db = s.path.gain_db + 3;  // someone moved: new reflections, louder
      break;
    case Room::kDelayChange:
      s.change_at_s = kChangeAtS;
      s.changed_path = s.path;
      s.changed_path.delay_ms = s.path.delay_ms + kDelayChangeMs;
      s.seconds = kDelayRoomSeconds;
      break;
    case Room::kNoisySpeech:
    case Room::kLoudNoiseSpeech:
    case Room::kPinkNoiseSpeech:
      s.far_until_s = 0;  // no far end
      // The room is heard before the talker starts, as on a call.
      s.near_from_s = kNoiseLeadS;
      s.near_noise_dbfs = room == Room::kNoisySpeech ? -45 : room == Room::kLoudNoiseSpeech ? -35 : -100;
      break;
  }
  EchoScenario scenario = MakeEchoScenario(s);
  if (room == Room::kPinkNoiseSpeech) AddPinkNoise(&scenario.capture, kPinkNoiseDbfs);
  return scenario;
}

bool IsNoiseRoom(Room room) {
  return room == Room::kNoisySpeech || room == Room::kLoudNoiseSpeech || room == Room::kPinkNoiseSpeech;
}

RoomResult Measure(Room room, const EchoScenario& s, const std::vector<int16_t>& out) {
  RoomResult r;
  const double end = Seconds(out);
  switch (room) {
    case Room::kSingleTalk:
      r.erle_db = ErleDb(s.capture, out, kRate, kSettledFromS, end);
      r.converged_s = SettledAfterS(s, out, 0, end);
      break;
    case Room::kDoubleTalk: {
      r.erle_db = ErleDb(s.capture, out, kRate, kSettledFromS, kNearFromS);
      r.converged_s = SettledAfterS(s, out, 0, kNearFromS);
      r.near_change_db = LevelDbfs(out, kRate, kNearMeasuredFromS, end) - LevelDbfs(s.near, kRate, kNearMeasuredFromS, end);
      const DoubleTalkLevels talker =
          MeasureDoubleTalk(s, out, kNearMeasuredFromS, OutputLag(s.near, out));
      r.near_talking_db = talker.talking_db;
      r.pause_echo_db = talker.pause_echo_db;
      break;
    }
    case Room::kPathChange:
    case Room::kDelayChange: {
      const double settled = room == Room::kDelayChange ? kSettledAfterDelayChangeS : kSettledAfterChangeS;
      r.erle_db = ErleDb(s.capture, out, kRate, kChangeAtS + settled, end);
      r.converged_s = SettledAfterS(s, out, kChangeAtS, end);
      break;
    }
    case Room::kNoisySpeech:
    case Room::kLoudNoiseSpeech:
    case Room::kPinkNoiseSpeech: {
      // Pauses and talk told apart by the clean near-end track, in 20 ms pieces.
      double in_noise = 0, out_noise = 0, near_talk = 0, out_talk = 0;
      // The output is compared with the input it came from.
      const size_t lag = OutputLag(s.capture, out);
      const size_t piece = kRate / 50;
      const size_t from = static_cast<size_t>(kSettledFromS * kRate);
      for (size_t at = from; at + piece + lag <= out.size(); at += piece) {
        double e_near = 0, e_in = 0, e_out = 0;
        for (size_t i = at; i < at + piece; ++i) {
          e_near += static_cast<double>(s.near[i]) * s.near[i];
          e_in += static_cast<double>(s.capture[i]) * s.capture[i];
          e_out += static_cast<double>(out[i + lag]) * out[i + lag];
        }
        const double near_dbfs = 10 * std::log10(e_near / piece / (32768.0 * 32768.0) + 1e-20);
        if (near_dbfs < -70) {
          in_noise += e_in;
          out_noise += e_out;
        } else if (near_dbfs > -35) {
          near_talk += e_near;
          out_talk += e_out;
        }
      }
      r.noise_drop_db = 10 * std::log10((in_noise + 1) / (out_noise + 1));
      r.speech_change_db = 10 * std::log10((out_talk + 1) / (near_talk + 1));
      break;
    }
  }
  return r;
}

std::string FormatTable(const std::vector<std::string>& names, const std::vector<RoomCase>& rooms,
                        const std::vector<std::vector<RoomResult>>& results) {
  std::ostringstream o;
  char line[256];
  // near dB: the whole stretch (echo in the talker's pauses counts); talking dB: where it speaks.
  std::snprintf(line, sizeof line, "%-18s %-17s %9s %11s %11s %11s %11s %12s\n", "canceller", "room", "ERLE dB",
                "settle s", "near dB", "talking dB", "noise -dB", "speech dB");
  o << line;
  for (size_t c = 0; c < names.size(); ++c) {
    for (size_t r = 0; r < rooms.size(); ++r) {
      const RoomResult& m = results[c][r];
      const bool noisy = IsNoiseRoom(rooms[r].room);
      char settle[32];
      if (noisy) std::snprintf(settle, sizeof settle, "-");
      else if (m.converged_s < 0) std::snprintf(settle, sizeof settle, "never");
      else std::snprintf(settle, sizeof settle, "%.1f", m.converged_s);
      char erle[32], near[32], talking[32], noise[32], speech[32];
      std::snprintf(erle, sizeof erle, noisy ? "-" : "%.1f", m.erle_db);
      std::snprintf(near, sizeof near, rooms[r].room == Room::kDoubleTalk ? "%+.1f" : "-", m.near_change_db);
      std::snprintf(talking, sizeof talking, rooms[r].room == Room::kDoubleTalk ? "%+.2f" : "-", m.near_talking_db);
      std::snprintf(noise, sizeof noise, noisy ? "%.1f" : "-", m.noise_drop_db);
      std::snprintf(speech, sizeof speech, noisy ? "%+.1f" : "-", m.speech_change_db);
      std::snprintf(line, sizeof line, "%-18s %-17s %9s %11s %11s %11s %11s %12s\n", names[c].c_str(), rooms[r].name,
                    erle, settle, near, talking, noise, speech);
      o << line;
    }
  }
  return o.str();
}

}  // namespace orvan::test
