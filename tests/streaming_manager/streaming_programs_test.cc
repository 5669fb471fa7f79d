// The C interface and the class, each driven by a program of its own (C,
// and C++ through the class) against nginx-rtmp on 127.0.0.1 with the
// devserver's signed-URL hook: start to stop, and a refused publish.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "streaming/live_push/signed_rtmp_server.h"
#include "support/run_command.h"

namespace orvan::test {
namespace {

constexpr char kSigningKey[] = "programs-test-key-77d0";

class StreamingProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    server_ = std::make_unique<SignedRtmpServer>(ORVAN_DEV_SERVER, kSigningKey);
    ASSERT_EQ(server_->error(), "");
    t_ = server_->expiry();
  }

  std::string t_;
  std::unique_ptr<SignedRtmpServer> server_;
};

TEST_F(StreamingProgramsTest, CProgramPublishesAndStops) {
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server_->port()) + "/live/c-prog";
  std::string out;
  const int status = RunCommand(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " +
                                    server_->token("c-prog", t_) + " streaming 2>&1",
                                out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\nOK"), std::string::npos) << out;
  EXPECT_NE(out.find("state 2"), std::string::npos) << out;
  EXPECT_NE(out.find("state 4"), std::string::npos) << out;
}

TEST_F(StreamingProgramsTest, CProgramHearsTheRefusalOfAWrongToken) {
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server_->port()) + "/live/c-refused";
  std::string out;
  const int status = RunCommand(ShellQuote(C_PROGRAM) + " " + ShellQuote(url) + " " + t_ + " " +
                                    server_->token("c-refused", t_, "wrong-key") + " failed 2>&1",
                                out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("error 0 Invalid stream name or duplicate stream"), std::string::npos) << out;
  EXPECT_NE(out.find("state 5"), std::string::npos) << out;
}

TEST_F(StreamingProgramsTest, ClassProgramPublishesAndStops) {
  std::string out;
  const int status =
      RunCommand(ShellQuote(CLASS_PROGRAM) + " 127.0.0.1 " + std::to_string(server_->port()) + " class-prog " + t_ +
                     " " + server_->token("class-prog", t_) + " 2>&1",
                 out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("state 2"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvan::test
