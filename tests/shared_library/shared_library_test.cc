// liborvanet.so used the way an application would: only the public headers
// and the shared library, no archive and no libwebrtc of the program's own.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvan/interactive_engine.h"

namespace {

std::string ObjectHolding(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(SharedLibraryTest, TheSdkAndLibwebrtcComeFromTheSharedLibrary) {
  const std::string sdk = ObjectHolding(reinterpret_cast<const void*>(&orvan::getSdkVersion));
  EXPECT_NE(sdk.find("liborvanet.so"), std::string::npos) << sdk;
  // libwebrtc lives inside the .so only: the program has no copy to mix up.
  void* const fromSo = dlsym(RTLD_DEFAULT, "_ZN3rtc10LogMessage10LogToDebugENS_15LoggingSeverityE");
  ASSERT_NE(fromSo, nullptr) << "libwebrtc's symbols are not exported by the .so";
  EXPECT_EQ(ObjectHolding(fromSo), sdk);
}

TEST(SharedLibraryTest, FactoryMakesAnEngineThatInitializesAndReleases) {
  EXPECT_STREQ(orvan::getSdkVersion(), ORVAN_EXPECTED_VERSION);
  EXPECT_NE(std::strstr(orvan::getSdkBuildInfo(), ORVAN_EXPECTED_VERSION), nullptr);

  std::unique_ptr<orvan::IInteractiveEngine> engine(orvan::createInteractiveEngine());
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->isInitialized());
  EXPECT_EQ(engine->joinChannel("c", "u", "t", orvan::ONE_TO_ONE, {}),
            orvan::ERR_NOT_INITIALIZED);

  char folder[] = "/tmp/orvan-shared-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  orvan::EngineConfig config;
  config.appId = "shared-library";
  config.logPath = folder;
  // Initialising starts the engine's threads and queues, libwebrtc's among
  // them: thread-locals and statics of the library inside the .so.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(engine->initialize(config), orvan::ERR_OK);
    EXPECT_TRUE(engine->isInitialized());
    EXPECT_EQ(engine->initialize(config), orvan::ERR_ALREADY_INITIALIZED);
    engine->release();
    EXPECT_FALSE(engine->isInitialized());
  }
  engine.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
