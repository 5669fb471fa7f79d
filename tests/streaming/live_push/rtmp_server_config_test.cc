// The RTMP server's configuration (tools/rtmp-server/nginx-rtmp.conf.in) as
// ffmpeg meets it on 127.0.0.1: every application takes only publishes
// signed with the key orvan-devserver's hook holds, players are checked the
// same way where the deployment asks for it, and recordings are the
// server's user's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "streaming/live_push/nginx_rtmp_process.h"
#include "support/child_process.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wire/nginx_publish_token.h"

namespace orvan::test {
namespace {

constexpr char kSigningKey[] = "rtmp-config-test-key-7f3a";
constexpr char kOtherKey[] = "someone-elses-key-0000";

class RtmpServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    const std::string keyFile = dir_.write("publish.key", std::string(kSigningKey) + "\n");
    chmod(keyFile.c_str(), 0600);
    dev_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions{},
                                              std::vector<std::string>{"--publish-key-file", keyFile});
    ASSERT_TRUE(dev_->started());
    hook_ = "http://127.0.0.1:" + std::to_string(dev_->port()) + "/live/rtmp/on-publish";
  }

  // rtmp://.../APP/NAME, signed with `key` unless it is empty.
  static std::string Url(const NginxRtmpProcess& nginx, const std::string& app, const std::string& stream,
                         const std::string& key) {
    std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/" + app + "/" + stream;
    if (key.empty()) return url;
    const std::string t = std::to_string(std::time(nullptr) + 3600);
    return url + "?t=" + t + "&token=" + wire::NginxPublishToken(stream, t, key);
  }

  // Two seconds of a test picture pushed to `url`; ffmpeg's exit code.
  static int Push(const std::string& url, std::string* out) {
    return RunCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                      "-c:v libx264 -g 25 -rw_timeout 10000000 -f flv " +
                          ShellQuote(url) + " 2>&1",
                      *out);
  }

  // Reads a picture of `url`; ffmpeg's exit code. A refused player is held
  // open by nginx, silent: it fails when its reads have waited 4 s.
  static int Play(const std::string& url, std::string* out) {
    // The stream has no sound: ffmpeg would look 5 s for it by default.
    return RunCommand("ffmpeg -hide_banner -loglevel error -rw_timeout 4000000 -analyzeduration 1000000 -i " +
                          ShellQuote(url) +
                          " -frames:v 1 -f null - 2>&1",
                      *out);
  }

  TempDir dir_;
  std::unique_ptr<DevServerProcess> dev_;
  std::string hook_;
};

TEST_F(RtmpServerConfigTest, EveryApplicationTakesOnlySignedPublishes) {
  NginxRtmpProcess nginx(hook_);
  ASSERT_TRUE(nginx.started()) << nginx.error();
  const struct {
    std::string app;
    std::string key;
    bool taken;
  } cases[] = {
      {"live", "", false},     {"live", kOtherKey, false},     {"live", kSigningKey, true},
      {"keyframe", "", false}, {"keyframe", kOtherKey, false}, {"keyframe", kSigningKey, true},
      {"hls", "", false},      {"hls", kOtherKey, false},      {"hls", kSigningKey, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string stream = "s" + std::to_string(++n);
    SCOPED_TRACE(c.app + (c.key.empty() ? " unsigned" : c.key == kSigningKey ? " signed" : " other key"));
    std::string out;
    const int code = Push(Url(nginx, c.app, stream, c.key), &out);
    EXPECT_EQ(code == 0, c.taken) << out << nginx.errorLog();
  }
  // The hook saw every attempt: none got past nginx unasked.
  EXPECT_EQ(dev_->requests("/live/rtmp/on-publish").size(), std::size(cases));
}

// Players read a stream only with a signed URL where the deployment checks
// them (an on_play hook), and freely where it does not.
TEST_F(RtmpServerConfigTest, PlayersAreCheckedWhereTheDeploymentAsks) {
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "players checked" : "players open");
    NginxRtmpProcess nginx(hook_, checked ? hook_ : "");
    ASSERT_TRUE(nginx.started()) << nginx.error();
    for (const std::string app : {"live", "keyframe", "hls"}) {
      SCOPED_TRACE(app);
      ChildProcess publisher;
      std::string error;
      ASSERT_TRUE(publisher.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25", "-t", "60", "-c:v", "libx264", "-g", "25", "-f",
                                   "flv", Url(nginx, app, "show", kSigningKey)},
                                  dir_.file("publisher.log"), &error))
          << error;
      std::string out;
      // A player the server takes reads it once the stream is up (tried
      // again meanwhile); one it refuses never does.
      const auto plays = [&](const std::string& key) {
        return WaitUntil([&] { return Play(Url(nginx, app, "show", key), &out) == 0; }, std::chrono::seconds(30));
      };
      ASSERT_TRUE(plays(kSigningKey)) << out << nginx.errorLog();
      for (const std::string key : {std::string(), std::string(kOtherKey)}) {
        if (checked) {
          EXPECT_NE(Play(Url(nginx, app, "show", key), &out), 0) << (key.empty() ? "unsigned" : "other key");
        } else {
          EXPECT_TRUE(plays(key)) << out;
        }
      }
      publisher.stop();
    }
  }
}

TEST_F(RtmpServerConfigTest, RecordingsAreTheServersUsersAlone) {
  NginxRtmpProcess nginx(hook_);
  ASSERT_TRUE(nginx.started()) << nginx.error();
  std::string out;
  ASSERT_EQ(Push(Url(nginx, "live", "recorded", kSigningKey), &out), 0) << out << nginx.errorLog();
  struct stat info {};
  ASSERT_TRUE(WaitUntil([&] { return stat(nginx.recordingPath("recorded").c_str(), &info) == 0 && info.st_size > 0; }))
      << nginx.errorLog();
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvan::test
