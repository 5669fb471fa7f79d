#include "streaming/playback/playback_audio_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/webrtc_compat.h"
#include "platform/audio_hal.h"
#include "support/child_process.h"
#include "support/run_command.h"

namespace orvan::test {
namespace {

std::unique_ptr<PulseServer>& Server() {
  static std::unique_ptr<PulseServer> server;
  return server;
}

class PlaybackAudioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // ORVAN_TEST_LOG=1 shows the SDK log of every test of the binary.
    if (const char* log = getenv("ORVAN_TEST_LOG")) {
      rtc::LogMessage::LogToDebug(std::string(log) == "verbose" ? rtc::LS_VERBOSE : rtc::LS_INFO);
      rtc::LogMessage::LogTimestamps(true);
    }
    // A death test's child runs no server: it ends without tearing down, and
    // the server would outlive it holding the child's output open.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    if (access("/usr/bin/pulseaudio", X_OK) != 0) {
      fprintf(stderr, "pulseaudio is not installed: playback tests run without an audio device\n");
      return;
    }
    // Real-time device threads: the null sink keeps its clock on a busy
    // machine, as a sound card does.
    auto server = std::make_unique<PulseServer>(
        std::vector<std::string>{
            std::string("load-module module-null-sink sink_name=") + kPlaybackSink +
                " rate=48000 channels=2 sink_properties=device.description=Speaker",
            std::string("set-default-sink ") + kPlaybackSink,
        },
        true);
    ASSERT_TRUE(server->ok()) << server->error();
    // A null sink with no client renders in long blocks and takes up to
    // two seconds to notice a new one's low latency, so the first sound of
    // a player would come late; a silent low-latency client keeps it
    // rendering in short steps, as a sound card does.
    std::string error;
    const std::string command = "exec /usr/bin/pacat --server=" + ShellQuote(server->address()) + " --device=" +
                                kPlaybackSink + " --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 "
                                "< /dev/zero";
    ASSERT_TRUE(keepAlive_.spawn({"/bin/sh", "-c", command}, "/dev/null", &error)) << error;
    setenv("PULSE_SERVER", server->address().c_str(), 1);
    previous_ = internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal(server->address()));
    Server() = std::move(server);
  }
  void TearDown() override {
    if (!Server()) return;
    keepAlive_.stop();
    internal::ReplaceProcessAudioHal(previous_);
    unsetenv("PULSE_SERVER");
    Server().reset();
  }

 private:
  std::shared_ptr<internal::IAudioHal> previous_;
  ChildProcess keepAlive_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlaybackAudioEnvironment);

}  // namespace

const PulseServer* PlaybackAudioServer() { return Server().get(); }

ScopedNoAudioDevice::ScopedNoAudioDevice()
    : previous_(internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal("unix:/nonexistent/orvan-no-audio"))) {}

ScopedNoAudioDevice::~ScopedNoAudioDevice() { internal::ReplaceProcessAudioHal(previous_); }

}  // namespace orvan::test
