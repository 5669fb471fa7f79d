// The C interface and the class, each driven by a program of its own (C,
// and C++ through the class) against nginx-rtmp on 127.0.0.1 with the
// devserver's signed-URL hook: start to stop, and a refused publish.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>

#include "streaming/live_push/nginx_rtmp_process.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "wire/nginx_publish_token.h"

namespace orvan::test {
namespace {

constexpr char kSigningKey[] = "programs-test-key-77d0";

class StreamingProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    const std::string keyFile = dir_.write("publish.key", std::string(kSigningKey) + "\n");
    chmod(keyFile.c_str(), 0600);
    dev_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions{},
                                              std::vector<std::string>{"--publish-key-file", keyFile});
    ASSERT_TRUE(dev_->started());
    nginx_ = std::make_unique<NginxRtmpProcess>("http://127.0.0.1:" + std::to_string(dev_->port()) +
                                                "/live/rtmp/on-publish");
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
  }

  std::string t_ = std::to_string(std::time(nullptr) + 3600);
  TempDir dir_;
  std::unique_ptr<DevServerProcess> dev_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
};

TEST_F(StreamingProgramsTest, CProgramPublishesAndStops) {
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/live/c-prog";
  std::string out;
  const int status = RunCommand(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " +
                                    wire::NginxPublishToken("c-prog", t_, kSigningKey) + " streaming 2>&1",
                                out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\nOK"), std::string::npos) << out;
  EXPECT_NE(out.find("state 2"), std::string::npos) << out;
  EXPECT_NE(out.find("state 4"), std::string::npos) << out;
}

TEST_F(StreamingProgramsTest, CProgramHearsTheRefusalOfAWrongToken) {
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/live/c-refused";
  std::string out;
  const int status = RunCommand(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " +
                                    wire::NginxPublishToken("c-refused", t_, "wrong-key") + " failed 2>&1",
                                out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("error 0 Invalid stream name or duplicate stream"), std::string::npos) << out;
  EXPECT_NE(out.find("state 5"), std::string::npos) << out;
}

TEST_F(StreamingProgramsTest, ClassProgramPublishesAndStops) {
  std::string out;
  const int status =
      RunCommand(ShellQuote(CLASS_PROGRAM) + " 127.0.0.1 " + std::to_string(nginx_->port()) + " class-prog " + t_ +
                     " " + wire::NginxPublishToken("class-prog", t_, kSigningKey) + " 2>&1",
                 out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("state 2"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvan::test
