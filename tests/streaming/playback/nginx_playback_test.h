// The fixture of the live playback tests: a nginx with the RTMP module of
// the test's own (the test is skipped where it is not installed) and a
// temporary folder. ORVAN_TEST_LOG=1 shows the SDK log of a run, =verbose
// with the finer lines (the HLS bandwidth samples).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/webrtc_compat.h"
#include "orvan/pull_player.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class NginxPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* log = getenv("ORVAN_TEST_LOG")) {
      rtc::LogMessage::LogToDebug(std::string(log) == "verbose" ? rtc::LS_VERBOSE : rtc::LS_INFO);
      rtc::LogMessage::LogTimestamps(true);
    }
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    nginx_ = std::make_unique<NginxRtmpProcess>();
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
  }

  // The player's configuration for RTMP stream `stream` of application `app`.
  PullConfig PlatformConfig(const std::string& stream, const std::string& app = "hls") const {
    PullConfig config;
    config.host = "127.0.0.1";
    config.port = nginx_->port();
    config.appName = app;
    config.streamName = stream;
    config.useLocalServer = true;
    return config;
  }

  TempDir dir_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
};

}  // namespace orvan::test
