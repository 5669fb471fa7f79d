// A device belongs to the account whose host proves the device's key: the
// real orvan-account on 127.0.0.1, the owner's host with its key, and another
// account that knows the install id (every peer of the device has seen it).
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_store.h"
#include "support/account_server_process.h"
#include "tools/account_live_client.h"
#include "wire/base64.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace orvan::test {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "correct horse 1";
// A 16 x 16 JPEG, base64.
constexpr char kCover[] =
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgKCgsKCw0NDQ0NDRAPEBAQEBAQEBAQEBASEhIVFRUSEhIQEBIS"
    "FBQVFRcXFxUVFRUXFxkZGR4eHBwjIyQrKzP/xABLAAEBAAAAAAAAAAAAAAAAAAAABQEBAAAAAAAAAAAAAAAAAAAABhABAAAAAAAAAAAAAAAA"
    "AAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIABAAEAMBIgACEQADEQD/2gAMAwEAAhEDEQA/AIIB2Ov/2Q==";

class AccountDeviceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  std::string signUp(const std::string& email) {
    AccountAnswer answer = server_.registerAccount(email, kPassword);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.value("accessToken", "");
  }

  // What `bearer` may do with `code`: read its cover, have a signaling token
  // minted for it (503 past the ownership check: this server has no token
  // key), ask its host to yield.
  void expectReach(const std::string& bearer, const std::string& code, bool owner) {
    EXPECT_EQ(server_.call("GET", "/devices/" + code + "/preview", nullptr, bearer).status, owner ? 200 : 403);
    EXPECT_EQ(server_.call("POST", "/devices/" + code + "/token", {{"userId", "ctl1"}}, bearer).status,
              owner ? 503 : 403);
    EXPECT_EQ(server_.call("POST", "/devices/" + code + "/takeover", json::object(), bearer).status,
              owner ? 200 : 403);
  }

  static std::string PublicKeyOf(const std::string& pem) { return wire::Ed25519PublicKeyOf(pem).value_or(""); }
  // The code of an error message, the device code of a welcome; "" for none (timed out).
  static std::string ErrorCode(const json& m) { return m.is_object() ? m.value("code", "") : ""; }
  static std::string DeviceCode(const json& m) { return m.is_object() ? m.value("deviceCode", "") : ""; }

  AccountServerProcess server_{ORVAN_ACCOUNT_SERVER};
};

TEST_F(AccountDeviceClaimTest, AnotherAccountNamingTheInstallIdGetsNothingOfTheDevice) {
  const std::string owner = signUp("own@example.org");
  const std::string thief = signUp("thief@example.org");
  const std::string ownerKey = wire::Ed25519GenerateKeyPem();
  const std::string installId = wire::DeviceKeyInstallId(PublicKeyOf(ownerKey));

  AccountLiveClient host;
  ASSERT_TRUE(host.open(server_, owner));
  const std::string ownerNonce = host.challenge();
  ASSERT_FALSE(ownerNonce.empty());
  const json ownerHello = AccountLiveClient::HostHello(installId, "Study", ownerNonce, ownerKey);
  ASSERT_TRUE(host.send(ownerHello));
  const std::string code = host.next("welcome").value("deviceCode", "");
  ASSERT_EQ(code.size(), 9u);
  ASSERT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, owner).status, 200);

  json unsigned_hello = ownerHello;
  unsigned_hello.erase(wire::kDeviceClaimKeyField);
  unsigned_hello.erase(wire::kDeviceClaimSignatureField);
  const std::string thiefKey = wire::Ed25519GenerateKeyPem();
  const struct {
    const char* what;
    std::string bearer;
    // The hello, given this channel's nonce.
    std::function<json(const std::string& nonce)> hello;
  } attempts[] = {
      {"no signature", thief, [&](const std::string&) { return unsigned_hello; }},
      {"the owner's hello replayed (its nonce was another channel's)", thief,
       [&](const std::string&) { return ownerHello; }},
      {"the owner's hello replayed by the owner's own account", owner, [&](const std::string&) { return ownerHello; }},
      {"signed with another key", thief,
       [&](const std::string& nonce) { return AccountLiveClient::HostHello(installId, "Mine", nonce, thiefKey); }},
      {"the owner's key named with another's signature", thief,
       [&](const std::string& nonce) {
         json hello = AccountLiveClient::HostHello(installId, "Mine", nonce, thiefKey);
         hello[wire::kDeviceClaimKeyField] = ownerHello[wire::kDeviceClaimKeyField];
         return hello;
       }},
      {"the owner's key over a tampered signature", thief,
       [&](const std::string& nonce) {
         json hello = AccountLiveClient::HostHello(installId, "Mine", nonce, ownerKey);
         std::string signature;
         EXPECT_TRUE(wire::Base64Decode(hello[wire::kDeviceClaimSignatureField].get<std::string>(), &signature));
         signature[0] ^= 1;
         hello[wire::kDeviceClaimSignatureField] = wire::Base64Encode(signature);
         return hello;
       }},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    AccountLiveClient intruder;
    ASSERT_TRUE(intruder.open(server_, attempt.bearer));
    const std::string nonce = intruder.challenge();
    ASSERT_FALSE(nonce.empty());
    EXPECT_NE(nonce, ownerNonce);
    ASSERT_TRUE(intruder.send(attempt.hello(nonce)));
    EXPECT_EQ(intruder.next("error").value("code", ""), "vexi_device_unproven");
    EXPECT_EQ(intruder.ws().waitForClose(10000).code, 1008);
    // The owner's host is still the device's channel, and nothing of it is the thief's.
    ASSERT_TRUE(host.send({{"type", "ping"}}));
    EXPECT_FALSE(host.next("pong").is_null());
    EXPECT_EQ(server_.call("GET", "/devices", nullptr, thief).body["devices"], json::array());
    expectReach(thief, code, false);
  }
  // The thief's own device, proven with its own key, cannot take the owner's install id either.
  AccountLiveClient thiefHost;
  ASSERT_TRUE(thiefHost.open(server_, thief));
  thiefHost.helloHostWithKey("thiefinstall", "Mine", thiefKey);
  ASSERT_FALSE(thiefHost.next("welcome").is_null());
  AccountLiveClient renaming;
  ASSERT_TRUE(renaming.open(server_, thief));
  renaming.helloHostWithKey(installId, "Mine", thiefKey);
  EXPECT_EQ(renaming.next("error").value("code", ""), "vexi_device_unproven");
  EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, owner).status, 200);
  EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, thief).status, 403);

  AccountAnswer listed = server_.call("GET", "/devices", nullptr, owner);
  ASSERT_EQ(listed.body["devices"].size(), 1u);
  EXPECT_EQ(listed.body["devices"][0]["deviceId"], code);
  EXPECT_EQ(listed.body["devices"][0]["online"], true);
  expectReach(owner, code, true);
  ASSERT_FALSE(host.next("takeover").is_null());  // the owner's takeover reached the owner's host
}

TEST_F(AccountDeviceClaimTest, TheHostsKeyIsKeptAndClaimsTheDeviceAgainAfterARestart) {
  const std::string owner = signUp("keep@example.org");
  const std::string installId = "keptinstall";
  std::string code;
  {
    AccountLiveClient host;
    ASSERT_TRUE(host.open(server_, owner));
    host.helloHost(installId, "Den");
    code = host.next("welcome").value("deviceCode", "");
    ASSERT_EQ(code.size(), 9u);
  }
  server_.stop();
  {
    std::string error;
    std::unique_ptr<internal::AccountStore> store = internal::AccountStore::Open(server_.dbPath(), &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->deviceKey(code), PublicKeyOf(AccountLiveClient::KeyOfInstall(installId)));
    EXPECT_EQ(store->deviceOfKey(PublicKeyOf(AccountLiveClient::KeyOfInstall(installId))), code);
  }
  ASSERT_TRUE(server_.start()) << server_.startError();

  AccountLiveClient host;
  ASSERT_TRUE(host.open(server_, owner));
  host.helloHost(installId, "Den");
  EXPECT_EQ(host.next("welcome").value("deviceCode", ""), code);
  // The same install id with a new key (a copied id, not this host) is refused; the host stays.
  AccountLiveClient copy;
  ASSERT_TRUE(copy.open(server_, owner));
  copy.helloHostWithKey(installId, "Den", wire::Ed25519GenerateKeyPem());
  EXPECT_EQ(copy.next("error").value("code", ""), "vexi_device_unproven");
  ASSERT_TRUE(host.send({{"type", "ping"}}));
  EXPECT_FALSE(host.next("pong").is_null());
  // The host's key finds its device whatever install id it names.
  AccountLiveClient renamed;
  ASSERT_TRUE(renamed.open(server_, owner));
  renamed.helloHostWithKey("renamedinstall", "Den", AccountLiveClient::KeyOfInstall(installId));
  EXPECT_EQ(renamed.next("welcome").value("deviceCode", ""), code);
  EXPECT_EQ(host.ws().waitForClose(10000).code, 4409);
}

// A host's key finds its device whatever install id it names, so a proven
// host may name an install id that no device is recorded under yet. The
// install that goes by that id keeps its device, its cover and its channel.
TEST_F(AccountDeviceClaimTest, AnInstallIdNamedEarlierByAnotherDeviceStaysItsInstallsOwn) {
  const std::string owner = signUp("first@example.org");
  const std::string thief = signUp("early@example.org");
  const std::string ownerKey = wire::Ed25519GenerateKeyPem();
  const std::string installId = wire::DeviceKeyInstallId(PublicKeyOf(ownerKey));
  const std::string thiefKey = wire::Ed25519GenerateKeyPem();
  std::string thiefCode;
  {
    AccountLiveClient thiefHost;
    ASSERT_TRUE(thiefHost.open(server_, thief));
    thiefHost.helloHostWithKey("earlyinstall", "Mine", thiefKey);
    thiefCode = thiefHost.next("welcome").value("deviceCode", "");
    ASSERT_EQ(thiefCode.size(), 9u);
  }
  AccountLiveClient renamed;
  ASSERT_TRUE(renamed.open(server_, thief));
  renamed.helloHostWithKey(installId, "Mine", thiefKey);
  EXPECT_EQ(renamed.next("welcome").value("deviceCode", ""), thiefCode);

  std::string code;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first claim" : "after a restart of the host");
    AccountLiveClient host;
    ASSERT_TRUE(host.open(server_, owner));
    host.helloHostWithKey(installId, "Porch", ownerKey);
    const json welcome = host.next("welcome");
    ASSERT_FALSE(welcome.is_null()) << "the install's own host was refused";
    if (start == 0) code = welcome.value("deviceCode", "");
    EXPECT_EQ(welcome.value("deviceCode", ""), code);
    EXPECT_NE(code, thiefCode);
    EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, owner).status, 200);
  }
  expectReach(owner, code, true);
  expectReach(thief, code, false);
}

// A database from before device keys: its devices keep their owner, but
// nothing of a device is reachable until its host proves a key, which is
// then the device's for good. Such a device's install id may be one its
// peers have seen: only its owner's account binds that first key, unless the
// owner releases the device.
TEST_F(AccountDeviceClaimTest, ADeviceStoredWithoutAKeyTakesTheKeyOfItsFirstProvenClaim) {
  const std::string owner = signUp("old@example.org");
  const std::string thief = signUp("pry@example.org");
  const std::string installId = "olderinstall";
  const std::string spareInstallId = "spareinstall";
  std::string code;
  std::string spareCode;
  {
    AccountLiveClient host;
    ASSERT_TRUE(host.open(server_, owner));
    host.helloHost(installId, "Attic");
    code = host.next("welcome").value("deviceCode", "");
    ASSERT_EQ(code.size(), 9u);
    ASSERT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, owner).status, 200);
    AccountLiveClient spare;
    ASSERT_TRUE(spare.open(server_, owner));
    spare.helloHost(spareInstallId, "Shed");
    spareCode = spare.next("welcome").value("deviceCode", "");
    ASSERT_EQ(spareCode.size(), 9u);
  }
  server_.stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(server_.dbPath().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE device_keys", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(server_.start()) << server_.startError();

  const std::string owner2 = server_.login("old@example.org", kPassword).body.value("accessToken", "");
  AccountAnswer listed = server_.call("GET", "/devices", nullptr, owner2);
  ASSERT_EQ(listed.body["devices"].size(), 2u);
  EXPECT_EQ(listed.body["devices"][0]["deviceId"], std::min(code, spareCode));
  EXPECT_EQ(listed.body["devices"][1]["deviceId"], std::max(code, spareCode));
  expectReach(owner2, code, false);
  EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", installId}, {"image", kCover}}, owner2).status, 403);

  // Another account naming the install id with a key of its own, before the owner's host is back.
  const std::string thiefKey = wire::Ed25519GenerateKeyPem();
  AccountLiveClient intruder;
  ASSERT_TRUE(intruder.open(server_, thief));
  intruder.helloHostWithKey(installId, "Mine", thiefKey);
  EXPECT_EQ(intruder.next("error").value("code", ""), "vexi_device_unproven");
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, thief).body["devices"], json::array());
  expectReach(thief, code, false);

  AccountLiveClient host;
  ASSERT_TRUE(host.open(server_, owner2));
  host.helloHost(installId, "Attic");
  EXPECT_EQ(host.next("welcome").value("deviceCode", ""), code);
  expectReach(owner2, code, true);
  AccountLiveClient other;
  ASSERT_TRUE(other.open(server_, owner2));
  other.helloHostWithKey(installId, "Attic", wire::Ed25519GenerateKeyPem());
  EXPECT_EQ(other.next("error").value("code", ""), "vexi_device_unproven");

  // Released by its owner, a device without a key goes to the next account its host proves a key in.
  ASSERT_EQ(server_.call("DELETE", "/devices/" + spareCode, json::object(), owner2).status, 200);
  AccountLiveClient moved;
  ASSERT_TRUE(moved.open(server_, thief));
  moved.helloHostWithKey(spareInstallId, "Shed", thiefKey);
  EXPECT_EQ(moved.next("welcome").value("deviceCode", ""), spareCode);
  const json kept = server_.call("GET", "/devices", nullptr, owner2).body["devices"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["deviceId"], code);
  expectReach(thief, code, false);
}

// Installs made before device keys went by their device id, which every
// peer they paired with has seen. A code claimed under such an id takes its
// first key only from the account that owns its device: a stranger who names
// the id binds nothing, and the install itself moves to its key's id.
TEST_F(AccountDeviceClaimTest, ACodeUnderADeviceIdTakesItsFirstKeyOnlyFromItsOwnersAccount) {
  const std::string owner = signUp("legacy@example.org");
  const std::string stranger = signUp("peer@example.org");
  const std::string unownedId = "00112233445566778899aabbccddeeff";
  const std::string ownedId = "ffeeddccbbaa99887766554433221100";
  // An older host that never signed in: its code claimed under its device id.
  const std::string unownedCode =
      server_.call("POST", "/device-codes", {{"vhost", server_.vhost()}, {"installId", unownedId}}).body.value("code", "");
  ASSERT_EQ(unownedCode.size(), 9u);
  // An older host of the owner's: its device recorded for her account, without a key.
  std::string ownedCode;
  server_.stop();
  {
    std::string error;
    std::unique_ptr<internal::AccountStore> store = internal::AccountStore::Open(server_.dbPath(), &error);
    ASSERT_TRUE(store) << error;
    ownedCode = store->claimDeviceCode(ownedId, [] { return std::string("555000111"); });
    store->ownDevice(ownedCode, ownedId, store->userByEmail("legacy@example.org")->id, "Old Mac", "mac");
  }
  ASSERT_TRUE(server_.start()) << server_.startError();

  const std::string strangerKey = wire::Ed25519GenerateKeyPem();
  for (const std::string& id : {unownedId, ownedId}) {
    SCOPED_TRACE(id);
    AccountLiveClient intruder;
    ASSERT_TRUE(intruder.open(server_, stranger));
    intruder.helloHostWithKey(id, "Mine", strangerKey);
    EXPECT_EQ(ErrorCode(intruder.next("error")), "vexi_device_unproven");
  }
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, stranger).body["devices"], json::array());
  expectReach(stranger, ownedCode, false);

  // Nobody's device under a device id stays unbound; its host, moved to its
  // key's id, gets a code of its own and is online in its account.
  const std::string unownedKey = wire::Ed25519GenerateKeyPem();
  {
    AccountLiveClient stale;
    ASSERT_TRUE(stale.open(server_, owner));
    stale.helloHostWithKey(unownedId, "Spare", unownedKey);
    EXPECT_EQ(ErrorCode(stale.next("error")), "vexi_device_unproven");
  }
  AccountLiveClient moved;
  ASSERT_TRUE(moved.open(server_, owner));
  moved.helloHostWithKey(wire::DeviceKeyInstallId(PublicKeyOf(unownedKey)), "Spare", unownedKey);
  const std::string movedCode = DeviceCode(moved.next("welcome"));
  EXPECT_EQ(movedCode.size(), 9u);
  EXPECT_NE(movedCode, unownedCode);

  // The owner's own host binds its device's first key under the device id,
  // and keeps the device when it moves to its key's id.
  const std::string ownedKey = wire::Ed25519GenerateKeyPem();
  {
    AccountLiveClient old;
    ASSERT_TRUE(old.open(server_, owner));
    old.helloHostWithKey(ownedId, "Old Mac", ownedKey);
    EXPECT_EQ(DeviceCode(old.next("welcome")), ownedCode);
  }
  AccountLiveClient upgraded;
  ASSERT_TRUE(upgraded.open(server_, owner));
  upgraded.helloHostWithKey(wire::DeviceKeyInstallId(PublicKeyOf(ownedKey)), "Old Mac", ownedKey);
  EXPECT_EQ(DeviceCode(upgraded.next("welcome")), ownedCode);
  bool online = false;
  const json listed = server_.call("GET", "/devices", nullptr, owner).body;
  for (const json& device : listed["devices"]) {
    if (device.value("deviceId", "") == ownedCode) online = device.value("online", false);
  }
  EXPECT_TRUE(online) << listed.dump();
}

// A small-order key, with the degenerate signature (R the neutral point, S
// zero) that a plain Ed25519 check accepts for it over any message, proves
// nothing: such keys, in their canonical encoding or another, are refused and
// never bound.
TEST_F(AccountDeviceClaimTest, SmallOrderAndNonCanonicalKeysAreRefused) {
  const std::string account = signUp("degenerate@example.org");
  std::string neutral(32, '\0');
  neutral[0] = 1;  // y = 1: the neutral point
  std::string nonCanonical(32, '\xff');  // y = p + 1, the neutral point again
  nonCanonical[0] = '\xee';
  nonCanonical[31] = '\x7f';
  std::string orderTwo(32, '\0');  // y = -1 = p - 1: the point of order 2
  orderTwo[0] = '\xec';
  for (int i = 1; i < 31; ++i) orderTwo[i] = '\xff';
  orderTwo[31] = '\x7f';
  const struct {
    const char* what;
    std::string key;
  } keys[] = {{"neutral point", neutral}, {"neutral point, non-canonical", nonCanonical}, {"order two", orderTwo}};
  const std::string signature = neutral + std::string(32, '\0');
  for (const auto& k : keys) {
    SCOPED_TRACE(k.what);
    AccountLiveClient host;
    ASSERT_TRUE(host.open(server_, account));
    const std::string installId = "degenerate" + std::to_string(&k - keys);
    json hello = AccountLiveClient::HostHello(installId, "Null", host.challenge(), "");
    hello[wire::kDeviceClaimKeyField] = wire::Base64Encode(k.key);
    hello[wire::kDeviceClaimSignatureField] = wire::Base64Encode(signature);
    ASSERT_TRUE(host.send(hello));
    EXPECT_EQ(ErrorCode(host.next("error")), "vexi_device_unproven");
  }
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, account).body["devices"], json::array());
}

}  // namespace
}  // namespace orvan::test
