// Two engines in separate processes, each with the SDK's audio device
// modules on its own PulseAudio server: a side's sound server (speaker,
// microphone fed from a sink) and a fixture that starts hosts on it.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_host_fixture.h"
#include "platform/audio_hal.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"

namespace orvan::test {

inline constexpr int kCallAudioRate = 48000;
// Heard: the tone carries at least a quarter of what the speaker plays.
inline constexpr double kHeardShareDb = -6.0;

// One side's sound server: its speaker (the default output) and a
// microphone fed from the sink "feed".
class CallAudioSide {
 public:
  // `realTimeServer`: see PulseServer.
  explicit CallAudioSide(const std::string& name, bool realTimeServer = false)
      : name_(name),
        server_(std::vector<std::string>{
            "load-module module-null-sink sink_name=spk rate=48000 channels=2 "
            "sink_properties=device.description=Speaker",
            "load-module module-null-sink sink_name=feed rate=48000 channels=2 "
            "sink_properties=device.description=Feed",
            "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 "
            "channels=2 source_properties=device.description=Microphone",
            "set-default-sink spk",
            "set-default-source mic",
        }, realTimeServer) {}

  // The monitor's capture thread writes into heard_: it ends before the
  // members it writes to (declared after it) are destroyed.
  ~CallAudioSide() {
    if (monitor_) monitor_->stop();
    monitor_.reset();
    hal_.reset();
  }

  bool ok() const { return server_.ok(); }
  std::string address() const { return server_.address(); }

  // A tone into the microphone, or played by the machine (into its speaker,
  // the default output, whose monitor is the system's sound).
  bool playIntoMicrophone(double hz) { return play(microphonePlayer_, "feed", hz); }
  bool playOnSpeaker(double hz) { return play(speakerPlayer_, "spk", hz); }

  // Starts reading what the speaker plays.
  bool listen() {
    hal_ = internal::CreatePulseAudioHal(server_.address());
    internal::AudioCaptureHandlers handlers;
    handlers.onData = [this](const int16_t* pcm, int32_t frames,
                             const internal::AudioStreamFormat& format, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int32_t i = 0; i < frames; ++i) heard_.push_back(pcm[i * format.channels]);
    };
    monitor_ = hal_->openCapture("spk.monitor", {}, handlers, nullptr);
    return monitor_ && monitor_->start() == internal::AudioHalStatus::kOk;
  }

  // Plays a 48 kHz stereo 16-bit WAV file's bytes into the microphone, or
  // stops what plays there.
  bool playWavIntoMicrophone(const std::string& wav) {
    const std::string path = dir_.write("feed-speech.wav", wav);
    std::string error;
    return microphonePlayer_.spawn({"/usr/bin/paplay", "--server=" + server_.address(), "--device=feed", path},
                                   dir_.file("feed-paplay.log"), &error);
  }
  void stopMicrophone() { microphonePlayer_.stop(); }
  // The microphone disappears from the server, as an unplugged one does, or
  // comes back (the default input again).
  bool unplugMicrophone() { return server_.pactl("unload-module module-remap-source") == 0; }
  bool plugMicrophone() {
    return server_.pactl("load-module module-remap-source master=feed.monitor source_name=mic rate=48000 "
                         "channels=2 source_properties=device.description=Microphone") == 0 &&
           server_.pactl("set-default-source mic") == 0;
  }

  // RMS level in dBFS of what the speaker played in [from_s, to_s) after
  // listen() (seconds of audio received), or -200 before it was heard.
  double levelDbfs(double from_s, double to_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t from = static_cast<size_t>(from_s * kCallAudioRate), to = static_cast<size_t>(to_s * kCallAudioRate);
    if (heard_.size() < to || to <= from) return -200.0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += heard_[i] * heard_[i];
    return 10 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0) + 1e-20);
  }
  // Seconds of the speaker's audio received so far.
  double heardSeconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(heard_.size()) / kCallAudioRate;
  }

  // Share of `hz` in the last 200 ms the speaker played.
  double toneShareDb(double hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t window = kCallAudioRate / 5;
    if (heard_.size() < window) return -200.0;
    return ToneShareDb(std::vector<double>(heard_.end() - window, heard_.end()), hz);
  }

 private:
  bool play(ChildProcess& player, const std::string& sink, double hz) {
    const std::string wav = dir_.write(sink + ".wav", SineWav(hz, 0.4, 120.0));
    std::string error;
    return player.spawn({"/usr/bin/paplay", "--server=" + server_.address(), "--device=" + sink, wav},
                        dir_.file(sink + "-paplay.log"), &error);
  }

  std::string name_;
  TempDir dir_;
  PulseServer server_;
  ChildProcess microphonePlayer_;
  ChildProcess speakerPlayer_;
  std::unique_ptr<internal::IAudioHal> hal_;
  std::unique_ptr<internal::IAudioStream> monitor_;
  std::mutex mutex_;
  std::vector<double> heard_;
};

class CallAudioTest : public EngineHostFixture {
 protected:
  // A host whose engine uses the SDK's audio modules on `side`'s server.
  EngineHostProcess& startAudioHost(const std::string& name, CallAudioSide& side, 
                                    nlohmann::json settings = nlohmann::json::object()) {
    ::setenv("PULSE_SERVER", side.address().c_str(), 1);
    settings.update({{"sdkAudio", true}, {"microphone", true}});
    EngineHostProcess& host = startHost(name, settings);
    ::unsetenv("PULSE_SERVER");
    return host;
  }
};

}  // namespace orvan::test
