#include "internal/internal_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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

// The SDK's own report lines in captured stderr; the test binary also logs there.
std::string ReportLines(const std::string& captured) {
  std::istringstream in(captured);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("OrvanetSDK: ", 0) == 0) out += line + "\n";
  }
  return out;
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

// An unusable file is one line on stderr, once however many lookups follow,
// naming the file and the reason and never quoting what it holds.
TEST_F(InternalConfigTest, UnusableFileIsOneLineOnStderrWithoutItsContent) {
  std::filesystem::create_directories(dir_.file("folder.json"));
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"unterminated string",
       dir_.write("open.json", "{\"proxy\": {\"token\": \"s3cret-token"),
       "failed to parse PATH: syntax error at line 1, column 34"},
      {"unexpected token on line 3",
       dir_.write("token.json", "{\n  \"proxy\": {\n    \"token\": \"s3cret-token\" \"addr\": 1}\n}"),
       "failed to parse PATH: syntax error at line 3, column 34"},
      {"invalid literal", dir_.write("literal.json", "{\"proxy\": {\"token\": s3cret-token}}"),
       "failed to parse PATH: syntax error at line 1, column 21"},
      {"nested too deep",
       dir_.write("deep.json", "{\"proxy\": {\"token\": \"s3cret-token\"}, \"n\": " + std::string(64, '[') +
                                   std::string(64, ']') + "}"),
       "PATH nests deeper than 64 levels"},
      {"folder", dir_.file("folder.json"), "cannot open 'PATH': Is a directory"},
      {"missing", dir_.file("missing.json"), "cannot open 'PATH': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    cfg_.setConfigPath(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Show(cfg_.getString("proxy", "token")), kAbsent);
    EXPECT_EQ(cfg_.proxyAddr(), "");
    const std::string err = ReportLines(testing::internal::GetCapturedStderr());
    std::string reason = c.reason;
    reason.replace(reason.find("PATH"), 4, c.path);
    EXPECT_EQ(err, "OrvanetSDK: InternalConfig: " + reason + "; its settings are not applied\n");
    EXPECT_THAT(log.text(), HasSubstr(reason));
    EXPECT_THAT(log.text(), Not(HasSubstr("s3cret")));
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
  InternalConfig cfg(dir_.file("etc"));
  ScopedEnv xdg("XDG_CONFIG_HOME", dir_.path().c_str());
  LogCapture log;
  EXPECT_EQ(cfg.proxyAddr(), "");
  EXPECT_EQ(cfg.configPath(), "");

  std::filesystem::create_directories(dir_.file("OrvanetSDK"));
  const std::string path =
      dir_.write(std::string("OrvanetSDK/") + kInternalConfigFileName,
                 R"({"proxy": {"addr": "http://found"}})");
  EXPECT_EQ(cfg.proxyAddr(), "");

  cfg.setConfigPath("");
  EXPECT_EQ(cfg.proxyAddr(), "http://found");
  EXPECT_EQ(cfg.configPath(), path);
  EXPECT_EQ(log.count("InternalConfig: using '" + path + "'"), 1);
}

// Which file is read: the application's path, else the user's file, else the
// system's (the XDG order); XDG_CONFIG_HOME replaces ~/.config and is ignored
// when relative; a user file that cannot be read is reported and skipped.
TEST(InternalConfigLocationTest, AppPathThenUserFileThenSystemFile) {
  enum Where { kNone, kApp, kXdg, kHomeConfig, kSystem };
  struct Case {
    const char* name;
    bool app, xdg, homeConfig, system;
    const char* xdgValue;  // "abs": the absolute folder, "rel": the same folder relative, "": unset
    bool xdgIsFolder;      // the user's "file" is a folder: unreadable
    Where expected;
  };
  const Case cases[] = {
      {"user over system", false, true, false, true, "abs", false, kXdg},
      {"system alone", false, false, false, true, "abs", false, kSystem},
      {"user alone", false, true, false, false, "abs", false, kXdg},
      {"nothing", false, false, false, false, "abs", false, kNone},
      {"app over both", true, true, false, true, "abs", false, kApp},
      {"home config without XDG", false, false, true, true, "", false, kHomeConfig},
      {"XDG replaces home config", false, false, true, true, "abs", false, kSystem},
      {"relative XDG ignored", false, true, true, true, "rel", false, kHomeConfig},
      {"unreadable user file skipped", false, false, false, true, "abs", true, kSystem},
  };
  const std::string tail = std::string("OrvanetSDK/") + kInternalConfigFileName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::map<Where, std::string> paths;
    const auto place = [&](Where where, const std::string& folder, const char* addr) {
      std::filesystem::create_directories(root.file(folder + "/OrvanetSDK"));
      paths[where] = root.write(folder + "/" + tail,
                                std::string(R"({"proxy": {"addr": ")") + addr + "\"}}");
    };
    if (c.app) paths[kApp] = root.write("app.json", R"({"proxy": {"addr": "http://app"}})");
    if (c.xdg) place(kXdg, "xdg", "http://xdg");
    if (c.xdgIsFolder) {
      std::filesystem::create_directories(root.file("xdg/" + tail));
      paths[kXdg] = root.file("xdg/" + tail);
    }
    if (c.homeConfig) place(kHomeConfig, "home/.config", "http://home");
    if (c.system) place(kSystem, "etc", "http://system");
    std::filesystem::create_directories(root.file("xdg"));

    std::string xdgValue;
    if (std::string(c.xdgValue) == "abs") xdgValue = root.file("xdg");
    if (std::string(c.xdgValue) == "rel") {
      // Relative to the working folder, so a reader that took it would find the file.
      xdgValue = std::filesystem::relative(root.file("xdg")).string();
      ASSERT_FALSE(xdgValue.empty());
      ASSERT_NE(xdgValue[0], '/');
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", xdgValue.empty() ? nullptr : xdgValue.c_str());
    ScopedEnv home("HOME", root.file("home").c_str());

    InternalConfig cfg(root.file("etc"));
    if (c.app) cfg.setConfigPath(paths[kApp]);
    testing::internal::CaptureStderr();
    const std::string addr = cfg.proxyAddr();
    const std::string err = ReportLines(testing::internal::GetCapturedStderr());
    const std::map<Where, std::string> addrs{{kNone, ""},
                                             {kApp, "http://app"},
                                             {kXdg, "http://xdg"},
                                             {kHomeConfig, "http://home"},
                                             {kSystem, "http://system"}};
    EXPECT_EQ(addr, addrs.at(c.expected));
    EXPECT_EQ(cfg.configPath(), c.expected == kNone ? "" : paths[c.expected]);
    if (c.xdgIsFolder) {
      EXPECT_EQ(err, "OrvanetSDK: InternalConfig: cannot read '" + paths[kXdg] +
                         "': Is a directory; skipped\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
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
