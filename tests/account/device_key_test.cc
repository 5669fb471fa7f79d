#include "account/device_key.h"

#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "support/temp_dir.h"
#include "wire/ed25519_signature.h"

namespace kestov {
namespace {

// A secret store that keeps nothing, as a locked keyring can.
class RefusingSecretStore : public ISecretStore {
 public:
  std::string backendName() const override { return "refusing"; }
  std::optional<std::string> secret(const std::string&) const override { return std::nullopt; }
  bool setSecret(const std::string&, const std::string&) override { return false; }
  bool removeSecret(const std::string&) override { return false; }
};

TEST(DeviceKeyTest, MadeOnceKeptUserOnlyAndTheSameAfterARestart) {
  orvan::test::TempDir dir;
  const std::string path = dir.file("app/secrets.json");
  std::optional<std::string> first = LoadOrCreateDeviceKey(*CreateFileSecretStore(path));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(orvan::wire::Ed25519PublicKeyOf(*first).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new process opens the store afresh and proves the same device.
  EXPECT_EQ(LoadOrCreateDeviceKey(*CreateFileSecretStore(path)), first);
}

TEST(DeviceKeyTest, AnUnusableStoredValueIsReplacedAndAStoreThatKeepsNothingGivesNoKey) {
  orvan::test::TempDir dir;
  std::unique_ptr<ISecretStore> store = CreateFileSecretStore(dir.file("secrets.json"));
  ASSERT_TRUE(store->setSecret(kDeviceKeySecret, "not a key"));
  std::optional<std::string> key = LoadOrCreateDeviceKey(*store);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(orvan::wire::Ed25519PublicKeyOf(*key).has_value());
  EXPECT_EQ(store->secret(kDeviceKeySecret), key);

  RefusingSecretStore refusing;
  EXPECT_FALSE(LoadOrCreateDeviceKey(refusing).has_value());
}

// The id peers see (the device id) is not the one the account service knows a
// new install by; an install that has its code under the device id keeps it.
TEST(DeviceKeyTest, TheAccountInstallIdComesFromTheKeyUnlessTheCodeIsAlreadyUnderTheDeviceId) {
  const std::string deviceId = "0123456789abcdef0123456789abcdef";
  const std::string key = orvan::wire::Ed25519GenerateKeyPem();
  const std::string fromKey = AccountInstallId(deviceId, "", key);
  EXPECT_EQ(fromKey.size(), 32u);
  EXPECT_EQ(fromKey.find_first_not_of("0123456789abcdef"), std::string::npos) << fromKey;
  EXPECT_EQ(fromKey.find(deviceId.substr(0, 12)), std::string::npos);
  EXPECT_NE(AccountInstallId(deviceId, "", orvan::wire::Ed25519GenerateKeyPem()), fromKey);

  const struct {
    const char* what;
    std::string cached;
    std::string key;
    std::string expected;
  } cases[] = {
      {"nothing cached", "", key, fromKey},
      {"the code cached under the key's id", fromKey, key, fromKey},
      {"the code cached under another install's id", "fedcba9876543210fedcba9876543210", key, fromKey},
      {"the code cached under the device id", deviceId, key, deviceId},
      {"no key", "", "", deviceId},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountInstallId(deviceId, c.cached, c.key), c.expected) << c.what;
}

}  // namespace
}  // namespace kestov
