// libsrtp's crypto stays loaded between SRTP sessions: with it loaded again
// for every stream, making a session's streams held the network thread tens
// of milliseconds each.
#include "rtc/srtp_crypto.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pc/srtp_session.h"
#include "rtc_base/ssl_stream_adapter.h"

namespace orvan::internal {
namespace {

// NSS's software token: loaded while any NSS context is open.
constexpr char kNssSoftoken[] = "libsoftokn3.so";

// One SRTP session that protects one packet (its stream allocates the
// ciphers), then ends.
void ProtectOnePacket() {
  cricket::SrtpSession session;
  std::array<uint8_t, 30> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(session.SetSend(rtc::kSrtpAes128CmSha1_80, key.data(), key.size(), {}));
  std::vector<uint8_t> packet(12 + 20 + 64, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[11] = 0x2a;  // SSRC 42
  int length = 0;
  ASSERT_TRUE(session.ProtectRtp(packet.data(), 12 + 20, static_cast<int>(packet.size()), &length));
  EXPECT_GT(length, 12 + 20);
}

bool SoftokenLoaded() {
  void* handle = dlopen(kNssSoftoken, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(SrtpCrypto, StaysLoadedWhenTheLastSessionEnds) {
  if (dlsym(RTLD_DEFAULT, "NSS_InitContext") == nullptr) GTEST_SKIP() << "this libsrtp does not run over NSS";
  KeepSrtpCryptoLoaded();
  ProtectOnePacket();
  EXPECT_TRUE(SoftokenLoaded()) << "NSS unloaded with the session: the next one loads it again";
  ProtectOnePacket();
  EXPECT_TRUE(SoftokenLoaded());
}

TEST(SrtpCrypto, KeepingItLoadedTwiceIsHarmless) {
  KeepSrtpCryptoLoaded();
  KeepSrtpCryptoLoaded();
  ProtectOnePacket();
}

}  // namespace
}  // namespace orvan::internal
