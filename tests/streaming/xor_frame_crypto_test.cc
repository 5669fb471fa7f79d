// XOR frame scrambling on synthetic frames: what stays in clear, what is
// scrambled with which key byte, and that restoring gives the input back.
#include "streaming/xor_frame_crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kK0 = 0x5A;
constexpr uint8_t kK1 = 0xC3;
constexpr char kKeyText[] = "5ac3";

const Bytes kStart4{0, 0, 0, 1};
const Bytes kStart3{0, 0, 1};
const Bytes kSps264{0x67, 0x42, 0x00, 0x1F};
const Bytes kPps264{0x68, 0xCE, 0x3C, 0x80};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A NAL unit of `size` bytes: `header`, then byte i equal to i.
Bytes Unit(uint8_t header, size_t size) {
  Bytes unit{header};
  for (size_t i = 1; i < size; ++i) unit.push_back(static_cast<uint8_t>(i));
  return unit;
}

struct Crypto {
  rtc::scoped_refptr<FrameEncryptorInterface> encryptor = CreateXorFrameEncryptor(kKeyText);
  rtc::scoped_refptr<FrameDecryptorInterface> decryptor = CreateXorFrameDecryptor(kKeyText);

  // The scrambled frame; `ok` false when Encrypt failed.
  Bytes encrypt(const Bytes& frame, bool* ok = nullptr,
                cricket::MediaType type = cricket::MEDIA_TYPE_VIDEO) {
    Bytes out(encryptor->GetMaxCiphertextByteSize(type, frame.size()), 0xEE);
    size_t written = 123;
    const int result = encryptor->Encrypt(type, 1, {}, frame, out, &written);
    if (ok) *ok = result == 0;
    if (result == 0) {
      EXPECT_EQ(written, frame.size());
    }
    out.resize(result == 0 ? written : 0);
    return out;
  }
  FrameDecryptorInterface::Result decrypt(const Bytes& frame, Bytes& out,
                                          cricket::MediaType type = cricket::MEDIA_TYPE_VIDEO) {
    out.assign(decryptor->GetMaxPlaintextByteSize(type, frame.size()), 0xEE);
    auto result = decryptor->Decrypt(type, {}, {}, frame, out);
    out.resize(result.bytes_written);
    return result;
  }
  Bytes roundTrip(const Bytes& frame, cricket::MediaType type = cricket::MEDIA_TYPE_VIDEO) {
    Bytes plain;
    EXPECT_TRUE(decrypt(encrypt(frame, nullptr, type), plain, type).IsOk());
    return plain;
  }
};

TEST(XorFrameCryptoTest, WorkedH264AccessUnitScramblesOnlySliceBytesFrom32) {
  const Bytes frame = Cat({kStart4, kSps264, kStart4, kPps264, kStart3, Unit(0x65, 36)});
  ASSERT_EQ(frame.size(), 55u);
  EXPECT_EQ(DetectCodecFromFrame(frame.data(), frame.size()), kXorCodecH264);

  Crypto crypto;
  Bytes expected = frame;
  expected[51] = 0x20 ^ kK0;
  expected[52] = 0x21 ^ kK1;
  expected[53] = 0x22 ^ kK0;
  expected[54] = 0x23 ^ kK1;
  const Bytes scrambled = crypto.encrypt(frame);
  EXPECT_EQ(scrambled, expected);

  Bytes plain;
  const auto result = crypto.decrypt(scrambled, plain);
  EXPECT_EQ(result.status, FrameDecryptorInterface::Status::kOk);
  EXPECT_EQ(plain, frame);
}

TEST(XorFrameCryptoTest, UnitsScrambleFromTheirOwnByte32WithKeyIndexZero) {
  // unit lengths 32 (clear), 33 (one byte), 40 (eight bytes), after an SPS
  const Bytes frame = Cat({kStart4, kSps264, kStart3, Unit(0x41, 32), kStart3, Unit(0x41, 33),
                           kStart4, Unit(0x41, 40)});
  const size_t unit32 = 4 + 4 + 3, unit33 = unit32 + 32 + 3, unit40 = unit33 + 33 + 4;
  Crypto crypto;
  const Bytes scrambled = crypto.encrypt(frame);
  ASSERT_EQ(scrambled.size(), frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    uint8_t want = frame[i];
    if (i == unit33 + 32) want ^= kK0;
    if (i >= unit40 + 32) want ^= ((i - unit40 - 32) % 2 == 0) ? kK0 : kK1;
    EXPECT_EQ(scrambled[i], want) << "byte " << i;
  }
  EXPECT_EQ(crypto.roundTrip(frame), frame);
}

TEST(XorFrameCryptoTest, ParameterSetsSeiAndDelimitersStayInClear) {
  struct Case {
    const char* name;
    Bytes sps;  // makes the codec known
    uint8_t header;
    bool scrambled;
  };
  const Bytes sps265{0x42, 0x01, 0x01, 0x01};
  const Case cases[] = {
      {"h264 SEI", kSps264, 0x06, false},         {"h264 SPS", kSps264, 0x67, false},
      {"h264 PPS", kSps264, 0x68, false},         {"h264 AUD", kSps264, 0x09, false},
      {"h264 IDR", kSps264, 0x65, true},          {"h264 non-IDR", kSps264, 0x41, true},
      {"h265 VPS", sps265, 32 << 1, false},       {"h265 SPS", sps265, 33 << 1, false},
      {"h265 PPS", sps265, 34 << 1, false},       {"h265 AUD", sps265, 35 << 1, false},
      {"h265 prefix SEI", sps265, 39 << 1, false}, {"h265 suffix SEI", sps265, 40 << 1, false},
      {"h265 IDR_W_RADL", sps265, 19 << 1, true}, {"h265 IDR_N_LP", sps265, 20 << 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Cat({kStart4, c.sps, kStart4, Unit(c.header, 48)});
    Crypto crypto;
    const Bytes scrambled = crypto.encrypt(frame);
    EXPECT_EQ(scrambled != frame, c.scrambled);
    EXPECT_EQ(crypto.roundTrip(frame), frame);
  }
}

TEST(XorFrameCryptoTest, VideoBeforeAnySpsFailsAndLaterDeltasUseTheRememberedCodec) {
  const Bytes delta = Cat({kStart4, Unit(0x41, 64)});
  Crypto crypto;
  bool ok = true;
  crypto.encrypt(delta, &ok);
  EXPECT_FALSE(ok);
  Bytes plain;
  const auto refused = crypto.decrypt(delta, plain);
  EXPECT_EQ(refused.status, FrameDecryptorInterface::Status::kRecoverable);
  EXPECT_EQ(refused.bytes_written, 0u);

  const Bytes key = Cat({kStart4, kSps264, kStart4, kPps264, kStart4, Unit(0x65, 64)});
  EXPECT_EQ(crypto.roundTrip(key), key);
  const Bytes scrambledDelta = crypto.encrypt(delta, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(scrambledDelta, delta);
  ASSERT_TRUE(crypto.decrypt(scrambledDelta, plain).IsOk());
  EXPECT_EQ(plain, delta);
}

// Bytes of a slice that plain XOR would turn into 00 00 01: the scrambled
// frame must split into exactly the units of the input and restore exactly.
TEST(XorFrameCryptoTest, ScramblingNeverCreatesOrRemovesStartCodes) {
  Bytes slice = Unit(0x65, 32);
  for (uint8_t b : {kK0, kK1, uint8_t(kK0 ^ 1), uint8_t(0x03), uint8_t(0x00), uint8_t(0x00),
                    uint8_t(0x03), uint8_t(kK1 ^ 2)}) {
    slice.push_back(b);
  }
  const Bytes frame = Cat({kStart4, kSps264, kStart4, slice});
  Crypto crypto;
  const Bytes scrambled = crypto.encrypt(frame);
  ASSERT_EQ(scrambled.size(), frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] < 4 || scrambled[i] < 4) {
      EXPECT_EQ(scrambled[i], frame[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(crypto.roundTrip(frame), frame);
}

TEST(XorFrameCryptoTest, LongRandomAccessUnitsStayParseableAndRoundTrip) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20; ++round) {
    Bytes idr = Unit(0x65, 1);
    for (int i = 0; i < 4000; ++i) {
      uint8_t b = static_cast<uint8_t>(byte(random));
      if (b < 8) b = 0;  // plenty of zero runs
      idr.push_back(b);
    }
    // Keep the plaintext a valid Annex-B stream: no start code inside the unit.
    for (size_t i = 2; i < idr.size(); ++i) {
      if (idr[i - 2] == 0 && idr[i - 1] == 0 && idr[i] <= 3) idr[i] = 3;
    }
    const Bytes frame = Cat({kStart4, kSps264, kStart4, kPps264, kStart4, idr});
    Crypto crypto;
    const Bytes scrambled = crypto.encrypt(frame);
    EXPECT_EQ(DetectCodecFromFrame(scrambled.data(), scrambled.size()), kXorCodecH264);
    EXPECT_EQ(Bytes(scrambled.begin(), scrambled.begin() + 24),
              Bytes(frame.begin(), frame.begin() + 24));  // start codes, SPS, PPS, IDR header
    EXPECT_NE(scrambled, frame);
    EXPECT_EQ(crypto.roundTrip(frame), frame);
  }
}

// VP8 and VP9 frames carry no start code: scrambled whole, bytes 0..3 kept.
TEST(XorFrameCryptoTest, VideoWithoutStartCodeIsScrambledWholeAndRestored) {
  Bytes vp8{0x50, 0x42, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01};
  for (int i = 0; i < 100; ++i) vp8.push_back(static_cast<uint8_t>(i * 7));
  Crypto crypto;
  const Bytes scrambled = crypto.encrypt(vp8);
  EXPECT_EQ(scrambled[0], 0x50 ^ kK0);
  EXPECT_EQ(scrambled[2], 0x00);
  EXPECT_EQ(crypto.roundTrip(vp8), vp8);

  // also after an H.264 stream set the remembered codec
  const Bytes h264 = Cat({kStart4, kSps264, kStart4, Unit(0x65, 40)});
  EXPECT_EQ(crypto.roundTrip(h264), h264);
  EXPECT_NE(crypto.encrypt(vp8), vp8);
}

TEST(XorFrameCryptoTest, AudioKeepsASingleAuHeaderAndScramblesTheRest) {
  const Bytes aac{0x00, 0x10, 0x00, 0x28, 1, 2, 3, 4, 5};
  const Bytes badSize{0x00, 0x10, 0x00, 0x30, 1, 2, 3, 4, 5};
  Crypto crypto;
  const Bytes a = crypto.encrypt(aac, nullptr, cricket::MEDIA_TYPE_AUDIO);
  EXPECT_EQ(a, (Bytes{0x00, 0x10, 0x00, 0x28, 1 ^ kK0, 2 ^ kK1, 3 ^ kK0, 4 ^ kK1, 5 ^ kK0}));
  const Bytes b = crypto.encrypt(badSize, nullptr, cricket::MEDIA_TYPE_AUDIO);
  EXPECT_EQ(b[0], 0x00 ^ kK0);
  EXPECT_EQ(b[1], 0x10 ^ kK1);
  EXPECT_EQ(crypto.roundTrip(aac, cricket::MEDIA_TYPE_AUDIO), aac);
  EXPECT_EQ(crypto.roundTrip(badSize, cricket::MEDIA_TYPE_AUDIO), badSize);
}

TEST(XorFrameCryptoTest, EmptyFrameSucceedsWithNothingWrittenAndInPlaceWorks) {
  Crypto crypto;
  bool ok = false;
  EXPECT_TRUE(crypto.encrypt({}, &ok).empty());
  EXPECT_TRUE(ok);

  const Bytes frame = Cat({kStart4, kSps264, kStart4, Unit(0x65, 50)});
  Bytes buffer = crypto.encrypt(frame);
  const auto result = crypto.decryptor->Decrypt(cricket::MEDIA_TYPE_VIDEO, {}, {}, buffer, buffer);
  ASSERT_TRUE(result.IsOk());
  EXPECT_EQ(buffer, frame);
}

TEST(XorFrameCryptoTest, KeyTextRules) {
  struct Case {
    const char* text;
    size_t bytes;
  };
  const std::string digits66(66, 'a');
  const Case cases[] = {
      {nullptr, 0},  {"", 0},      {"a", 0},          {"abc", 0}, {"zz", 0},
      {"0g", 0},     {" f", 0},    {"5AC3", 2},       {"5ac3", 2}, {digits66.c_str(), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    uint8_t key[kXorMaxKeyBytes] = {};
    EXPECT_EQ(ParseXorHexKey(c.text, key, sizeof key), c.bytes);
    EXPECT_EQ(CreateXorFrameEncryptor(c.text) != nullptr, c.bytes > 0);
    EXPECT_EQ(CreateXorFrameDecryptor(c.text) != nullptr, c.bytes > 0);
  }
  uint8_t key[2] = {};
  EXPECT_EQ(ParseXorHexKey("5AC3ff", key, 2), 2u);
  EXPECT_EQ(key[0], kK0);
  EXPECT_EQ(key[1], kK1);
  EXPECT_EQ(ParseXorHexKey("5AC3", key, 0), 0u);
}

}  // namespace
}  // namespace webrtc
