// The application's XOR key check, and installing scramblers on the senders
// and receivers of a real peer connection.
#include "streaming/frame_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/rtc_runtime.h"
#include "support/log_capture.h"
#include "support/loopback_peers.h"

namespace orvan::internal {
namespace {

using test::LogCapture;

TEST(FrameCryptoTest, ValidateXorKeyRules) {
  struct Case {
    std::string key;
    bool valid;
    const char* reason;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc", false, "xorKey must be an even-length hex string, got length 3"},
      {std::string(66, 'a'), false, "xorKey is too long: 33 bytes, max 32"},
      {std::string(64, 'F'), true, ""},
      {"0g", false, "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)"},
      {"a 1b", false, "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)"},
      {"00aAfF9b", true, ""},
      {std::string(67, 'z'), false, "xorKey must be an even-length hex string, got length 67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string reason = "untouched";
    EXPECT_EQ(ValidateXorKey(c.key, &reason), c.valid);
    EXPECT_EQ(reason, c.valid ? "untouched" : c.reason);
    EXPECT_EQ(ValidateXorKey(c.key), c.valid);  // no reason output
  }
}

TEST(FrameCryptoTest, AttachInstallsOnRealSendersAndReceiversAndLogsTheKeyLength) {
  auto runtime = internal::AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", true, false);
  ASSERT_NE(runtime, nullptr);
  auto peer = test::MakeLoopbackPeer(*runtime->factory());
  ASSERT_NE(peer, nullptr);
  auto transceiver = peer->pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(transceiver.ok());
  auto sender = transceiver.value()->sender();
  auto receiver = transceiver.value()->receiver();
  const std::string key16(32, 'c');

  LogCapture log;
  EXPECT_FALSE(AttachXorEncryptor(nullptr, key16, "call/video"));
  EXPECT_FALSE(AttachXorEncryptor(sender, "", "call/video"));
  EXPECT_FALSE(AttachXorDecryptor(nullptr, key16, "call/video"));
  EXPECT_FALSE(AttachXorDecryptor(receiver, "", "call/video"));
  EXPECT_FALSE(log.contains("FrameCrypto"));
  EXPECT_EQ(sender->GetFrameEncryptor(), nullptr);

  EXPECT_TRUE(AttachXorEncryptor(sender, key16, "call/video"));
  EXPECT_TRUE(log.contains("FrameCrypto: [call/video] frame encryptor attached (key 16 bytes)"));
  EXPECT_NE(sender->GetFrameEncryptor(), nullptr);
  EXPECT_TRUE(AttachXorDecryptor(receiver, key16, "WHIP/video"));
  EXPECT_TRUE(log.contains("FrameCrypto: [WHIP/video] frame decryptor attached (key 16 bytes)"));
  EXPECT_NE(receiver->GetFrameDecryptor(), nullptr);

  // Keys that bypass the check: the factory refuses, nothing changes.
  const auto installed = sender->GetFrameEncryptor();
  EXPECT_FALSE(AttachXorEncryptor(sender, "zz", "call/audio"));
  EXPECT_TRUE(log.contains(
      "FrameCrypto: [call/audio] xor encryptor factory rejected a key that passed validation"));
  EXPECT_EQ(sender->GetFrameEncryptor(), installed);
  EXPECT_FALSE(AttachXorDecryptor(receiver, "abc", "call/audio"));
  EXPECT_TRUE(log.contains(
      "FrameCrypto: [call/audio] xor decryptor factory rejected a key that passed validation"));
  EXPECT_FALSE(log.contains("cccc"));  // the key itself never reaches the log
  peer->pc->Close();
}

}  // namespace
}  // namespace orvan::internal
