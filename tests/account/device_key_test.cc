#include "account/device_key.h"

#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "support/temp_dir.h"
#include "wire/device_claim.h"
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

// The id peers see (the device id) is never the one the account service
// knows the install by, not even for an install made before device keys that
// has its code cached under the device id: it moves to its key's id, which
// the service can check against the key.
TEST(DeviceKeyTest, TheAccountInstallIdComesFromTheKeyAlsoForInstallsThatWentByTheDeviceId) {
  const std::string deviceId = "0123456789abcdef0123456789abcdef";
  const std::string key = orvan::wire::Ed25519GenerateKeyPem();
  const std::string fromKey = AccountInstallId(deviceId, key);
  EXPECT_EQ(fromKey, orvan::wire::DeviceKeyInstallId(*orvan::wire::Ed25519PublicKeyOf(key)));
  EXPECT_EQ(fromKey.size(), 32u);
  EXPECT_EQ(fromKey.find_first_not_of("0123456789abcdef"), std::string::npos) << fromKey;
  EXPECT_NE(fromKey, deviceId);
  EXPECT_NE(AccountInstallId(deviceId, orvan::wire::Ed25519GenerateKeyPem()), fromKey);
  EXPECT_EQ(AccountInstallId(deviceId, ""), deviceId) << "no key";
}

}  // namespace
}  // namespace kestov
