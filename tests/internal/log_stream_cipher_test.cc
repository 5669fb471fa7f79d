#include "internal/log_stream_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "internal/internal_config.h"
#include "log_reader.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace orvan {
namespace {

using test::TestKeys;
using tools::ReadLogBytes;

constexpr size_t kHeaderBytesRsa2048 = 263;
constexpr size_t kBuiltInPemChars = 451;

uint64_t Le(const std::string& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

std::string EcPublicKeyPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !PEM_write_bio_PUBKEY(bio.get(), key.get())) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Header plus one frame per record, as the file log sink writes them.
std::string EncryptFile(LogStreamCipher& cipher, const std::vector<std::string>& records) {
  std::string file = cipher.beginFile();
  for (const auto& record : records) file += cipher.encryptFrame(record);
  return file;
}

TEST(LogStreamCipherTest, HeaderCarriesMagicVersionAndWrappedKey) {
  for (const std::string& pem : {TestKeys().publicPem, BuiltInLogPublicKeyPem()}) {
    LogStreamCipher cipher(pem);
    ASSERT_TRUE(cipher.usable());
    std::string header = cipher.beginFile();
    ASSERT_EQ(header.size(), kHeaderBytesRsa2048);
    EXPECT_EQ(header.substr(0, 4), "OLOG");
    EXPECT_EQ(header[4], '\x01');
    EXPECT_EQ(header[5], '\x00');
    EXPECT_EQ(header[6], '\x01');
  }
}

TEST(LogStreamCipherTest, BuiltInKeyIsA2048BitPublicKeyBlock) {
  const std::string& pem = BuiltInLogPublicKeyPem();
  EXPECT_EQ(pem.size(), kBuiltInPemChars);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("PRIVATE"), std::string::npos);
}

TEST(LogStreamCipherTest, FramesCarryLengthAndCountingNonce) {
  LogStreamCipher cipher(TestKeys().publicPem);
  ASSERT_FALSE(cipher.beginFile().empty());
  std::string first = cipher.encryptFrame("0123456789");
  std::string second = cipher.encryptFrame("abc");

  ASSERT_EQ(first.size(), 42u);
  EXPECT_EQ(Le(first, 0, 4), 38u);
  EXPECT_EQ(first.substr(4, 12), std::string(12, '\0'));

  ASSERT_EQ(second.size(), 35u);
  EXPECT_EQ(Le(second, 0, 4), 31u);
  EXPECT_EQ(second.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(Le(second, 8, 8), 1u);
}

TEST(LogStreamCipherTest, EachFileGetsItsOwnKeyAndRestartsTheCounter) {
  LogStreamCipher cipher(TestKeys().publicPem);
  const std::string record = "same record\n";
  std::string headerA = cipher.beginFile();
  std::string frameA = cipher.encryptFrame(record);
  cipher.encryptFrame("advance the counter");
  std::string headerB = cipher.beginFile();
  std::string frameB = cipher.encryptFrame(record);

  // Same nonce (counter 0) and same record: only a different key changes the ciphertext.
  EXPECT_EQ(frameA.substr(4, 12), frameB.substr(4, 12));
  EXPECT_EQ(Le(frameB, 8, 8), 0u);
  EXPECT_NE(frameA.substr(32), frameB.substr(32));

  for (const auto& file : {headerA + frameA, headerB + frameB}) {
    auto read = ReadLogBytes(file, TestKeys().privatePem);
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.text, record);
  }
}

TEST(LogStreamCipherTest, UnusableKeysProduceNothing) {
  struct Case {
    const char* name;
    std::string pem;
    bool parses;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"garbage", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n", false},
      {"private key", TestKeys().privatePem, false},
      {"not RSA", EcPublicKeyPem(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogStreamCipher cipher(c.pem);
    EXPECT_EQ(cipher.usable(), c.parses);
    EXPECT_EQ(cipher.beginFile(), "");
    EXPECT_EQ(cipher.encryptFrame("line\n"), "");
  }
}

TEST(LogStreamCipherTest, EncryptFrameBeforeBeginFileIsEmpty) {
  LogStreamCipher cipher(TestKeys().publicPem);
  EXPECT_EQ(cipher.encryptFrame("line\n"), "");
}

TEST(LogReaderTest, RoundTripKeepsRecordsInOrderIncludingEmptyOnes) {
  LogStreamCipher cipher(TestKeys().publicPem);
  const std::vector<std::string> records = {"[2025-01-02 03:04:05.067] [INFO] one\n", "",
                                            std::string("bin\0ary\n", 8), "last\n"};
  auto read = ReadLogBytes(EncryptFile(cipher, records), TestKeys().privatePem);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_TRUE(read.encrypted);
  EXPECT_FALSE(read.truncated);
  EXPECT_EQ(read.text, records[0] + records[1] + records[2] + records[3]);
}

TEST(LogReaderTest, PlainBytesAreReturnedAsTheyAre) {
  for (const std::string plain : {"", "OLO", "olog lowercase\n", "[x] [INFO] line\n"}) {
    auto read = ReadLogBytes(plain, "");
    EXPECT_TRUE(read.ok);
    EXPECT_FALSE(read.encrypted);
    EXPECT_EQ(read.text, plain);
  }
}

TEST(LogReaderTest, TruncatedTailKeepsCompleteRecords) {
  LogStreamCipher cipher(TestKeys().publicPem);
  std::string file = EncryptFile(cipher, {"first\n", "second line\n"});
  const size_t secondFrameStart = file.size() - (32 + 12);
  struct Case {
    const char* name;
    size_t keep;
    std::string text;
  };
  const Case cases[] = {
      {"inside the header", 100, ""},
      {"inside a length field", secondFrameStart + 2, "first\n"},
      {"inside the tag", secondFrameStart + 20, "first\n"},
      {"one byte short", file.size() - 1, "first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadLogBytes(file.substr(0, c.keep), TestKeys().privatePem);
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(read.truncated);
    EXPECT_FALSE(read.error.empty());
    EXPECT_EQ(read.text, c.text);
  }
}

TEST(LogReaderTest, AlteredFramesFailAndKeepEarlierRecords) {
  LogStreamCipher cipher(TestKeys().publicPem);
  std::string file = EncryptFile(cipher, {"first\n", "second\n", "third\n"});
  const size_t secondFrame = kHeaderBytesRsa2048 + 32 + 6;
  const size_t thirdFrame = secondFrame + 32 + 7;
  struct Case {
    const char* name;
    size_t offset;
    char value;  // XORed into the byte
  };
  const Case cases[] = {
      {"ciphertext", secondFrame + 33, 0x40},
      {"tag", secondFrame + 20, 0x40},
      {"nonce counter", secondFrame + 8, 0x40},
      {"nonce zero prefix", secondFrame + 5, 0x40},
      {"length below the fixed part", secondFrame, 35 ^ 5},  // L 35 -> 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string altered = file;
    altered[c.offset] ^= c.value;
    auto read = ReadLogBytes(altered, TestKeys().privatePem);
    EXPECT_FALSE(read.ok);
    EXPECT_FALSE(read.error.empty());
    EXPECT_EQ(read.text, "first\n");
  }

  // Frames swapped or replayed would decrypt, but their counters go backwards.
  std::string second = file.substr(secondFrame, thirdFrame - secondFrame);
  auto replayed = ReadLogBytes(file + second, TestKeys().privatePem);
  EXPECT_FALSE(replayed.ok);
  EXPECT_EQ(replayed.text, "first\nsecond\nthird\n");
}

TEST(LogReaderTest, EncryptedFileNeedsAParsablePrivateKey) {
  LogStreamCipher cipher(TestKeys().publicPem);
  std::string file = EncryptFile(cipher, {"first\n"});
  for (const std::string& key : {std::string(), TestKeys().publicPem}) {
    auto read = ReadLogBytes(file, key);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.encrypted);
    EXPECT_EQ(read.text, "");
  }
  std::string otherVersion = file;
  otherVersion[4] = 2;
  EXPECT_FALSE(ReadLogBytes(otherVersion, TestKeys().privatePem).ok);
}

class EffectiveLogKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { internal::InternalConfig::instance().setConfigPath(""); }

  std::string keyFor(const std::string& logSection) {
    std::string path = dir_.write("orvan_sdk_internal.json", "{\"log\": " + logSection + "}");
    internal::InternalConfig::instance().setConfigPath(path);
    return EffectiveLogEncryptionKeyPem();
  }

  test::TempDir dir_;
};

TEST_F(EffectiveLogKeyTest, EncryptionIsOnUnlessSwitchedOffAndKeyFallsBackToBuiltIn) {
  const std::string valid = dir_.write("valid.pem", TestKeys().publicPem);
  const std::string garbage = dir_.write("garbage.pem", "not a key\n");
  const std::string ec = dir_.write("ec.pem", EcPublicKeyPem());
  const std::string missing = dir_.file("missing.pem");
  const std::string& builtIn = BuiltInLogPublicKeyPem();
  struct Case {
    std::string log;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"encrypt": false})", ""},
      {R"({"encrypt": false, "public_key_file": ")" + valid + "\"}", ""},
      {R"({"encrypt": true})", builtIn},
      {R"({})", builtIn},
      {R"({"encrypt": "false"})", builtIn},
      {R"({"public_key_file": ")" + valid + "\"}", TestKeys().publicPem},
      {R"({"encrypt": true, "public_key_file": ")" + valid + "\"}", TestKeys().publicPem},
      {R"({"public_key_file": ")" + missing + "\"}", builtIn},
      {R"({"public_key_file": ")" + garbage + "\"}", builtIn},
      {R"({"public_key_file": ")" + ec + "\"}", builtIn},
      {R"({"public_key_file": ""})", builtIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(keyFor(c.log), c.expected);
  }
}

// A key file that is not used is one line on stderr (the log may be going to
// that very key), once however often log files are opened.
TEST_F(EffectiveLogKeyTest, UnusableKeyFileIsOneLineOnStderr) {
  const std::string garbage = dir_.write("garbage.pem", "s3cret-looking text\n");
  const std::string missing = dir_.file("missing.pem");
  struct Case {
    std::string keyFile;
    std::string line;
  };
  const Case cases[] = {
      {missing, "OrvanetSDK: [log].public_key_file " + missing +
                    " cannot be read (No such file or directory); logs use the built-in key\n"},
      {garbage, "OrvanetSDK: [log].public_key_file " + garbage +
                    " holds no usable RSA public key; logs use the built-in key\n"},
      {dir_.path(), "OrvanetSDK: [log].public_key_file " + dir_.path() +
                        " cannot be read (Is a directory); logs use the built-in key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    testing::internal::CaptureStderr();
    EXPECT_EQ(keyFor(R"({"public_key_file": ")" + c.keyFile + "\"}"), BuiltInLogPublicKeyPem());
    EXPECT_EQ(keyFor(R"({"public_key_file": ")" + c.keyFile + "\"}"), BuiltInLogPublicKeyPem());
    const std::string err = testing::internal::GetCapturedStderr();
    std::string reports;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("OrvanetSDK: ", 0) == 0) reports += line + "\n";
    }
    EXPECT_EQ(reports, c.line);
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
  }
}

TEST_F(EffectiveLogKeyTest, NoConfigurationFileMeansBuiltInKey) {
  internal::InternalConfig::instance().setConfigPath(dir_.file("absent.json"));
  EXPECT_EQ(EffectiveLogEncryptionKeyPem(), BuiltInLogPublicKeyPem());
}

}  // namespace
}  // namespace orvan
