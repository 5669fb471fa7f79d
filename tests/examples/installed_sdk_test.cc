// The SDK as a program outside the tree sees it: `cmake --install` into a
// scratch prefix, examples/hello built against that prefix through
// find_package(Orvanet) and through pkg-config (never the build tree), and the
// programs run in pairs against a real orvan-signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

class InstalledSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ORVAN_SHARED_LIBRARY).empty()) {
      GTEST_SKIP() << "liborvanet.so is not built (it needs the release libwebrtc): nothing to install";
    }
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
    // The examples are built the way a user builds them, without the
    // sanitizer, and an instrumented library needs its runtime loaded first.
    GTEST_SKIP() << "the installed library is built with AddressSanitizer: left to the other builds";
#endif
  }

  // Runs `command`, failing the test with its output when it fails.
  bool run(const std::string& command) {
    std::string out;
    const int rc = RunCommand("(" + command + ") 2>&1", out);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    return rc == 0;
  }

  std::string prefix() const { return dir_.file("prefix"); }

  TempDir dir_;
};

TEST_F(InstalledSdkTest, ExamplesBuildAndTalkThroughFindPackageAndPkgConfig) {
  ASSERT_TRUE(run("cmake --install " + ShellQuote(ORVAN_BUILD_DIR) + " --prefix " + ShellQuote(prefix())));
  for (const char* file : {"include/orvan/orvan_c.h", "include/orvan/interactive_engine.h",
                           "lib/cmake/Orvanet/OrvanetConfig.cmake", "lib/pkgconfig/orvanet.pc"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.file("prefix/" + std::string(file)))) << file;
  }
  const std::string hello = std::string(ORVAN_SOURCE_DIR) + "/examples/hello";

  // find_package, with nothing of the build tree on any path.
  ASSERT_TRUE(run("cmake -S " + ShellQuote(hello) + " -B " + ShellQuote(dir_.file("fp")) +
                  " -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=" + ShellQuote(prefix()) + " >/dev/null && " +
                  "cmake --build " + ShellQuote(dir_.file("fp"))));
  // pkg-config, the way a Makefile would use it.
  const std::string pc = "PKG_CONFIG_PATH=" + ShellQuote(prefix() + "/lib/pkgconfig") + " pkg-config --cflags --libs orvanet";
  ASSERT_TRUE(run("cc -std=c99 -o " + ShellQuote(dir_.file("hello-c-pc")) + " " + ShellQuote(hello + "/hello.c") +
                  " $(" + pc + ") -lpthread"));
  ASSERT_TRUE(run("c++ -std=c++20 -o " + ShellQuote(dir_.file("hello-cpp-pc")) + " " +
                  ShellQuote(hello + "/hello.cc") + " $(" + pc + ")"));

  SignalServerProcess server(ORVAN_SIGNAL_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  std::filesystem::create_directories(dir_.file("config/OrvanetSDK"));
  dir_.write("config/OrvanetSDK/orvan_sdk_internal.json", R"({"ice": {"loopback_only": true}})");
  // The pkg-config builds find the library at run time through the prefix.
  const std::string env = "XDG_CONFIG_HOME=" + ShellQuote(dir_.file("config")) +
                          " LD_LIBRARY_PATH=" + ShellQuote(prefix() + "/lib") + " timeout -s KILL 90 ";
  const struct {
    std::string a, b;
  } pairs[] = {{dir_.file("fp/orvan-hello-c"), dir_.file("hello-cpp-pc")},
               {dir_.file("hello-c-pc"), dir_.file("fp/orvan-hello-cpp")}};
  int round = 0;
  for (const auto& pair : pairs) {
    const std::string channel = "hello-" + std::to_string(::getpid()) + "-" + std::to_string(round++);
    auto side = [&](const std::string& program, const std::string& user, const std::string& peer) {
      return env + ShellQuote(program) + " " + ShellQuote(server.url()) + " " + channel + " " + user + " " + peer +
             " " + ShellQuote(server.mintToken("hello", channel, user)) + " >" + ShellQuote(dir_.file(user + ".out")) +
             " 2>&1";
    };
    std::string codes;
    ASSERT_EQ(RunCommand(side(pair.a, "ann", "bob") + " & a=$!; " + side(pair.b, "bob", "ann") +
                             "; b=$?; wait $a; echo \"$? $b\"",
                         codes),
              0);
    const std::string ann = ReadFile(dir_.file("ann.out"));
    const std::string bob = ReadFile(dir_.file("bob.out"));
    const std::string both = pair.a + ":\n" + ann + pair.b + ":\n" + bob;
    EXPECT_EQ(codes, "0 0\n") << both;
    EXPECT_NE(ann.find("message from 'bob': hello from bob\n"), std::string::npos) << both;
    EXPECT_NE(bob.find("message from 'ann': hello from ann\n"), std::string::npos) << both;
  }
}

// The audio encoder factory for programs with peer connections of their own:
// its header is installed with the public ones, names libwebrtc's types
// without including any libwebrtc header, and a program built against the
// installed SDK and the libwebrtc headers it was built with (its code taken
// from liborvanet.so) gets AAC packets out of it.
TEST_F(InstalledSdkTest, AudioEncoderFactoryIsInstalledAndCallable) {
  ASSERT_TRUE(run("cmake --install " + ShellQuote(ORVAN_BUILD_DIR) + " --prefix " + ShellQuote(prefix())));
  const std::string header = ReadFile(dir_.file("prefix/include/orvan/webrtc_audio_encoder_factory.h"));
  ASSERT_FALSE(header.empty()) << "orvan/webrtc_audio_encoder_factory.h is not installed";
  EXPECT_EQ(header.find("#include"), std::string::npos) << header;

  const std::string example = std::string(ORVAN_SOURCE_DIR) + "/examples/aac_factory";
  const std::string webrtc = std::string(ORVAN_BUILD_DIR) + "/webrtc-release/lib/cmake/tg_owt";
  ASSERT_TRUE(run("cmake -S " + ShellQuote(example) + " -B " + ShellQuote(dir_.file("aac")) +
                  " -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=" + ShellQuote(prefix()) +
                  " -Dtg_owt_DIR=" + ShellQuote(webrtc) + " >/dev/null && cmake --build " +
                  ShellQuote(dir_.file("aac"))));
  std::string out;
  const int rc = RunCommand("timeout -s KILL 60 " + ShellQuote(dir_.file("aac/orvan-aac-factory")) + " 2>&1", out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("codec mpeg4-generic/48000/2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("codec opus/48000/2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("aac: 0 packets"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvan::test
