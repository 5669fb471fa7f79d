#include "internal/internal_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/webrtc_compat.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvan::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using orvan::test::TempDir;

constexpr char kAbsent[] = "<absent>";

using orvan::test::LogCapture;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <typename T>
std::string Show(const std::optional<T>& value) {
  if (!value) return kAbsent;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *value ? "true" : "false";
  } else {
    return std::to_string(*value);
  }
}

std::string Md5HexByTest(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class InternalConfigTest : public ::testing::Test {
 protected:
  // Writes the file and points the reader at it.
  std::string use(const std::string& content) {
    const std::string path = dir_.write(kInternalConfigFileName, content);
    cfg_.setConfigPath(path);
    return path;
  }

  TempDir dir_;
  InternalConfig cfg_;
};

TEST_F(InternalConfigTest, GettersSeeOnlyTheirOwnJsonType) {
  use(R"({
    "t": {
      "s": "text", "empty": "", "yes": true, "strtrue": "true",
      "i": 7, "neg": -12, "real": 7.0, "istr": "7", "padded": " \t-42abc", "plus": "+5",
      "letters": "abc", "sign": "-", "max": 2147483647, "min": -2147483648,
      "wrapsTo80": 4294967376, "below": -2147483649, "bigstr": "99999999999",
      "arr": [1], "obj": {"x": 1}
    },
    "notsection": 5
  })");
  struct Case {
    const char* key;
    std::string asString, asBool, asInt;
  };
  const Case cases[] = {
      {"s", "text", kAbsent, kAbsent},
      {"empty", "", kAbsent, kAbsent},
      {"yes", kAbsent, "true", kAbsent},
      {"strtrue", "true", kAbsent, kAbsent},
      {"i", kAbsent, kAbsent, "7"},
      {"neg", kAbsent, kAbsent, "-12"},
      {"real", kAbsent, kAbsent, kAbsent},
      {"istr", "7", kAbsent, "7"},
      {"padded", " \t-42abc", kAbsent, "-42"},
      {"plus", "+5", kAbsent, "5"},
      {"letters", "abc", kAbsent, kAbsent},
      {"sign", "-", kAbsent, kAbsent},
      {"max", kAbsent, kAbsent, "2147483647"},
      {"min", kAbsent, kAbsent, "-2147483648"},
      // Out of 32-bit range: absent, never wrapped.
      {"wrapsTo80", kAbsent, kAbsent, kAbsent},
      {"below", kAbsent, kAbsent, kAbsent},
      {"bigstr", "99999999999", kAbsent, kAbsent},
      {"arr", kAbsent, kAbsent, kAbsent},
      {"obj", kAbsent, kAbsent, kAbsent},
      {"missing", kAbsent, kAbsent, kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Show(cfg_.getString("t", c.key)), c.asString);
    EXPECT_EQ(Show(cfg_.getBool("t", c.key)), c.asBool);
    EXPECT_EQ(Show(cfg_.getInt("t", c.key)), c.asInt);
  }
  EXPECT_EQ(Show(cfg_.getString("notsection", "x")), kAbsent);
  EXPECT_EQ(Show(cfg_.getString("nosuchsection", "s")), kAbsent);
}

TEST_F(InternalConfigTest, DerivedLookups) {
  using Lookup = std::function<std::string(InternalConfig&)>;
  const Lookup pushDomain = [](InternalConfig& c) { return c.serverDomain("push"); };
  const Lookup pushPort = [](InternalConfig& c) { return std::to_string(c.serverHttpPort("push")); };
  const Lookup pullPort = [](InternalConfig& c) { return std::to_string(c.serverHttpPort("pull")); };
  const Lookup pushExpire = [](InternalConfig& c) {
    return std::to_string(c.serverExpireSeconds("push"));
  };
  const Lookup pullKey = [](InternalConfig& c) { return c.serverKey("pull"); };
  const Lookup pullNode = [](InternalConfig& c) { return c.nodeType("pull"); };
  const Lookup hostFor = [](InternalConfig& c) { return Show(c.getStringFor("push", "host")); };
  const Lookup intFor = [](InternalConfig& c) { return Show(c.getIntFor("", "http_port")); };
  const Lookup proxy = [](InternalConfig& c) { return c.proxyAddr(); };
  const Lookup audio = [](InternalConfig& c) { return Show(c.audioSourceMode()); };
  const Lookup persist = [](InternalConfig& c) { return Show(c.logPersist()); };

  struct Case {
    const char* content;
    const Lookup* lookup;
    std::string expected;
  };
  const Case cases[] = {
      // push/pull fall back to server; an empty string falls back, 0 does not.
      {R"({"push":{"domain":""},"server":{"domain":"srv"}})", &pushDomain, "srv"},
      {R"({"push":{"domain":"own"},"server":{"domain":"srv"}})", &pushDomain, "own"},
      {R"({"push":{"domain":5},"server":{"domain":"srv"}})", &pushDomain, "srv"},
      {R"({"push":{}})", &pushDomain, ""},
      {R"({"push":{"http_port":0},"server":{"http_port":80}})", &pushPort, "0"},
      {R"({"push":{"http_port":"8088"},"server":{"http_port":80}})", &pushPort, "8088"},
      {R"({"push":{"http_port":4294967376},"server":{"http_port":8080}})", &pushPort, "8080"},
      {R"({"server":{"http_port":-1}})", &intFor, "-1"},
      {R"({"push":{"host":"a.example"}})", &hostFor, "a.example"},
      {R"({"push":{"host":""},"server":{"host":"s.example"}})", &hostFor, "s.example"},
      {R"({"pull":{"key":"k1"},"server":{"node_type":"zlm"}})", &pullKey, "k1"},
      {R"({"pull":{"key":"k1"},"server":{"node_type":"zlm"}})", &pullNode, "zlm"},
      // The port after the colon of host, when no http_port is given.
      {R"({"pull":{"host":"10.0.0.2:1985"}})", &pullPort, "1985"},
      {R"({"pull":{"host":"10.0.0.2"}})", &pullPort, "0"},
      {R"({"pull":{"host":"10.0.0.2:abc"}})", &pullPort, "0"},
      {R"({"pull":{"host":"10.0.0.2:99999999999"}})", &pullPort, "0"},
      {R"({"server":{"host":"10.0.0.3:8443"}})", &pullPort, "8443"},
      {R"({"pull":{"host":"10.0.0.2:1985","http_port":81}})", &pullPort, "81"},
      // expire_seconds is read as a string only.
      {R"({"push":{"expire_seconds":600}})", &pushExpire, "172800"},
      {R"({"push":{"expire_seconds":"600"}})", &pushExpire, "600"},
      {R"({"push":{"expire_seconds":"abc"}})", &pushExpire, "172800"},
      {R"({"push":{"expire_seconds":""},"server":{"expire_seconds":"900"}})", &pushExpire, "900"},
      {R"({"push":{"expire_seconds":"99999999999"}})", &pushExpire, "172800"},
      {R"({})", &pushExpire, "172800"},
      // Every trailing "/" goes, nothing else changes.
      {R"({"proxy":{"addr":"http://proxy.example:8080///"}})", &proxy, "http://proxy.example:8080"},
      {R"({"proxy":{"addr":"/"}})", &proxy, ""},
      {R"({"proxy":{"addr":" p/x "}})", &proxy, " p/x "},
      {R"({"proxy":{"addr":1}})", &proxy, ""},
      // Audio source words.
      {R"({"audio":{"sources":["Mic","SYSTEM"]}})", &audio, "mixed"},
      {R"({"audio":{"sources":"Loopback"}})", &audio, "desktop"},
      {R"({"audio":{"sources":["microphone",3,null]}})", &audio, "microphone"},
      {R"({"audio":{"sources":["desktop","speaker"]}})", &audio, "desktop"},
      {R"({"audio":{"sources":["speaker"]}})", &audio, kAbsent},
      {R"({"audio":{"sources":"mic "}})", &audio, kAbsent},
      {R"({"audio":{"sources":5}})", &audio, kAbsent},
      // Local log-file switch.
      {R"({})", &persist, kAbsent},
      {R"({"log":{}})", &persist, kAbsent},
      {R"({"log":"on"})", &persist, kAbsent},
      {R"({"log":{"level":"info"}})", &persist, "true"},
      {R"({"log":{"enabled":false,"persist":true}})", &persist, "false"},
      {R"({"log":{"enabled":"no","persist":false}})", &persist, "false"},
      {R"({"log":{"persist":"false"}})", &persist, "true"},
      {R"({"log":{"enabled":true}})", &persist, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    use(c.content);
    EXPECT_EQ((*c.lookup)(cfg_), c.expected);
  }
}

TEST_F(InternalConfigTest, CommentsAndByteOrderMarkAreAccepted) {
  use("\xEF\xBB\xBF// deployment overrides\n"
      "{\n"
      "  /* media */ \"push\": {\"domain\": \"live.example\"}, // trailing note\n"
      "  \"app\": {\"own\": {\"nested\": true}}\n"
      "}\n");
  EXPECT_EQ(cfg_.serverDomain("push"), "live.example");
}

TEST_F(InternalConfigTest, BrokenFileIsEmptyAndWarnsAtEveryLookup) {
  LogCapture log;
  const std::string path = use(R"({"push": {"domain": "live.example",},})");
  EXPECT_EQ(cfg_.serverDomain("push"), "");
  EXPECT_EQ(Show(cfg_.getString("push", "domain")), kAbsent);
  const std::string warning = "InternalConfig: failed to parse " + path + ": ";
  EXPECT_EQ(log.count(warning), 3);  // serverDomain reads twice (push, then server).

  // Other strictness: single quotes, unquoted keys.
  for (const char* broken : {"{'push': {}}", "{push: {}}", "{\"push\": {\"domain\": \"x\"}"}) {
    SCOPED_TRACE(broken);
    use(broken);
    EXPECT_EQ(Show(cfg_.getString("push", "domain")), kAbsent);
  }
}

TEST_F(InternalConfigTest, TopLevelValueOtherThanAnObjectAndEmptyFileAreEmpty) {
  LogCapture log;
  for (const char* content : {"[1, 2]", "\"push\"", "42", ""}) {
    SCOPED_TRACE(content);
    use(content);
    EXPECT_EQ(Show(cfg_.getString("push", "domain")), kAbsent);
    EXPECT_EQ(Show(cfg_.logPersist()), kAbsent);
  }
  EXPECT_THAT(log.text(), Not(HasSubstr("failed to parse")));
}

TEST_F(InternalConfigTest, MissingFileIsAbsentAndReportedOnce) {
  LogCapture log;
  const std::string path = dir_.file("nowhere.json");
  cfg_.setConfigPath(path);
  EXPECT_THAT(log.text(), HasSubstr("InternalConfig: path set to '" + path + "'"));
  EXPECT_EQ(Show(cfg_.getString("push", "domain")), kAbsent);
  EXPECT_EQ(cfg_.serverExpireSeconds("push"), 172800);
  EXPECT_EQ(cfg_.serverHttpPort("push"), 0);
  EXPECT_EQ(cfg_.proxyAddr(), "");
  EXPECT_EQ(log.count("InternalConfig: cannot open '" + path + "'"), 1);
}

TEST_F(InternalConfigTest, EditsApplyAtTheNextLookup) {
  use(R"({"proxy": {"addr": "http://one"}})");
  EXPECT_EQ(cfg_.proxyAddr(), "http://one");
  dir_.write(kInternalConfigFileName, R"({"proxy": {"addr": "http://two/"}})");
  EXPECT_EQ(cfg_.proxyAddr(), "http://two");
  dir_.write(kInternalConfigFileName, "{broken");
  EXPECT_EQ(cfg_.proxyAddr(), "");
}

// The default locations are searched once; a file that appears later is seen
// only after the path is reset to empty.
TEST_F(InternalConfigTest, DefaultLocationIsSearchedOnceUntilThePathIsReset) {
  if (std::filesystem::exists(std::string("/etc/xdg/OrvanetSDK/") + kInternalConfigFileName)) {
    GTEST_SKIP() << "a system-wide configuration file is installed";
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", dir_.path().c_str());
  LogCapture log;
  EXPECT_EQ(cfg_.proxyAddr(), "");
  EXPECT_EQ(cfg_.configPath(), "");

  std::filesystem::create_directories(dir_.file("OrvanetSDK"));
  const std::string path =
      dir_.write(std::string("OrvanetSDK/") + kInternalConfigFileName,
                 R"({"proxy": {"addr": "http://found"}})");
  EXPECT_EQ(cfg_.proxyAddr(), "");

  cfg_.setConfigPath("");
  EXPECT_EQ(cfg_.proxyAddr(), "http://found");
  EXPECT_EQ(cfg_.configPath(), path);
  EXPECT_EQ(log.count("InternalConfig: using '" + path + "'"), 1);
}

TEST_F(InternalConfigTest, UserLocationFallsBackToHomeConfig) {
  if (std::filesystem::exists(std::string("/etc/xdg/OrvanetSDK/") + kInternalConfigFileName)) {
    GTEST_SKIP() << "a system-wide configuration file is installed";
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", dir_.path().c_str());
  std::filesystem::create_directories(dir_.file(".config/OrvanetSDK"));
  const std::string path = dir_.write(std::string(".config/OrvanetSDK/") + kInternalConfigFileName,
                                      R"({"push": {"domain": "home"}})");
  EXPECT_EQ(cfg_.serverDomain("push"), "home");
  EXPECT_EQ(cfg_.configPath(), path);
}

TEST(InternalConfigInstanceTest, OneReaderPerProcess) {
  EXPECT_EQ(&InternalConfig::instance(), &InternalConfig::instance());
}

TEST(ModuleDirTest, IsTheFolderOfTheBinaryHoldingTheSdk) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(InternalConfig::moduleDir(), exe.parent_path().string());
}

TEST(Md5HexTest, KnownAnswers) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // printf %s stream1700000000secret | md5sum
  EXPECT_EQ(Md5Hex("stream1700000000secret"), "52cd09a9d009104cecfb9c32092d4bc0");
}

TEST(ComputeNginxAuthTest, SignsNameThenExpiryThenKey) {
  struct Case {
    int64_t lifetime;
    int64_t added;
  };
  for (const Case c : {Case{600, 600}, Case{0, 0}, Case{-30, 0}}) {
    SCOPED_TRACE(c.lifetime);
    std::string expires;
    std::string token;
    const int64_t before = NowSeconds();
    ASSERT_TRUE(ComputeNginxAuth("stream", "secret", c.lifetime, expires, token));
    const int64_t after = NowSeconds();
    const int64_t at = std::stoll(expires);
    EXPECT_GE(at, before + c.added);
    EXPECT_LE(at, after + c.added);
    EXPECT_EQ(token, Md5HexByTest("stream" + expires + "secret"));
  }
}

TEST(ComputeNginxAuthTest, EmptyNameOrKeyLeavesOutputsAlone) {
  for (const auto& [name, key] : {std::pair{"", "secret"}, std::pair{"stream", ""}}) {
    std::string expires = "old-t";
    std::string token = "old-token";
    EXPECT_FALSE(ComputeNginxAuth(name, key, 600, expires, token));
    EXPECT_EQ(expires, "old-t");
    EXPECT_EQ(token, "old-token");
  }
}

}  // namespace
}  // namespace orvan::internal
