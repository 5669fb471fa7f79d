// Records on the wire: field bags, the header and filters of a record, the
// byte-exact batch document and the record id.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "qoe/qoe_batch_json.h"
#include "qoe/qoe_codec_labels.h"
#include "qoe/qoe_fields.h"
#include "qoe/qoe_session.h"

namespace orvan::qoe {
namespace {

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

TEST(QoeFieldsTest, PutKeepsPlaceAndMergeCarriesOptionalMarks) {
  QoeFields f;
  f.put("a", int64_t{1});
  f.put("b", int64_t{2});
  f.put("a", int64_t{3});
  ASSERT_EQ(f.entries().size(), 2u);
  EXPECT_EQ(f.entries()[0].first, "a");
  EXPECT_EQ(std::get<int64_t>(f.entries()[0].second), 3);
  QoeFields other;
  other.putOptional("b", int64_t{9});
  f.merge(other);
  EXPECT_EQ(f.entries()[1].first, "b");
  EXPECT_EQ(std::get<int64_t>(f.entries()[1].second), 9);
  EXPECT_TRUE(f.isOptional("b"));
}

TEST(QoeRecordTest, FieldMapKeepsTheHeaderAndFiltersBySessionType) {
  QoeRecord r;
  r.type = QoeRecordType::kEvent;
  r.sessionId = "s";
  r.seq = 4;
  r.ts = 1000;
  r.eventType = "JOIN_START";
  r.fields.put("ts", int64_t{1});
  r.fields.put("userId", "u");
  r.fields.put("peerUserId", "p");
  r.fields.put("empty", QoeValue());
  r.fields.put("blank", "");
  r.fields.putOptional("threadCount", int64_t{12});
  struct Case {
    QoeSessionType type;
    bool idsKept;
  };
  for (const Case c : {Case{QoeSessionType::kRtcCall, true}, Case{QoeSessionType::kLivePush, false}}) {
    r.sessionType = c.type;
    const QoeFields map = r.toFieldMap();
    EXPECT_EQ(std::get<int64_t>(*qoeFind(map, "ts")), 1000);
    EXPECT_EQ(qoeFind(map, "userId") != nullptr, c.idsKept);
    EXPECT_EQ(qoeFind(map, "peerUserId") != nullptr, c.idsKept);
    EXPECT_EQ(qoeFind(map, "empty"), nullptr);
    EXPECT_NE(qoeFind(map, "blank"), nullptr);
    EXPECT_EQ(qoeFind(map, "threadCount"), nullptr) << "optional fields need the remote switch";
  }
  setOptionalFields(" threadCount ,, other\n");
  EXPECT_NE(qoeFind(r.toFieldMap(), "threadCount"), nullptr);
  EXPECT_EQ(enabledOptionalFieldCount(), 2u);
  setOptionalFields("");
}

TEST(QoeRecordTest, ErrorEventsAreImmediateTriggers) {
  struct Case {
    QoeRecordType type;
    std::optional<std::string> eventType;
    bool error;
    bool immediate;
  };
  const Case kCases[] = {
      {QoeRecordType::kEvent, "error", true, true},      {QoeRecordType::kEvent, "Error", true, true},
      {QoeRecordType::kEvent, "ERRORS", false, false},   {QoeRecordType::kEvent, "ERR", false, false},
      {QoeRecordType::kEvent, std::nullopt, false, false}, {QoeRecordType::kSessionEnd, "x", false, true},
      {QoeRecordType::kPeriodReport, "ERROR", false, false},
  };
  for (const Case& c : kCases) {
    QoeRecord r;
    r.type = c.type;
    r.eventType = c.eventType;
    EXPECT_EQ(r.isErrorEvent(), c.error) << c.eventType.value_or("-");
    EXPECT_EQ(r.isImmediateTrigger(), c.immediate) << c.eventType.value_or("-");
  }
}

TEST(QoeBatchJsonTest, DoublesAndTextsAreWrittenByteExact) {
  struct DoubleCase {
    double value;
    const char* text;
  };
  for (const DoubleCase& c : {DoubleCase{2.5, "2.5"}, DoubleCase{3.0, "3"}, DoubleCase{0.1234567, "0.123457"},
                              DoubleCase{-0.0000004, "0"}, DoubleCase{100.0, "100"}, DoubleCase{1e-7, "0"},
                              DoubleCase{-2.50, "-2.5"}}) {
    EXPECT_EQ(qoeJsonDouble(c.value), c.text) << c.value;
  }
  EXPECT_FALSE(qoeJsonDouble(std::nan("")));
  EXPECT_FALSE(qoeJsonDouble(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(qoeJsonString("a\tb\"c\x01\\/\xC3\xA9"), "\"a\\tb\\\"c\\u0001\\\\/\xC3\xA9\"");
}

TEST(QoeBatchJsonTest, DocumentHasHeaderEventsIdsAndDropsNonFiniteMembers) {
  QoeBatch batch;
  batch.batchId = "b1";
  batch.appPackage = "pkg";
  batch.sentTs = 77;
  EXPECT_EQ(QoeJsonPayloadEncoder().encode(batch),
            R"({"schemaVersion":2,"batchId":"b1","platform":"mac","appPackage":"pkg","appName":"","appVersion":"",)"
            R"("sdkVersion":"","installId":"","sentTs":77,"events":[]})");
  QoeQueuedRecord q;
  q.record.type = QoeRecordType::kEvent;
  q.record.sessionId = "s";
  q.record.seq = 1;
  q.record.ts = 5;
  q.record.sessionType = QoeSessionType::kRtcCall;
  q.record.eventType = "X";
  q.record.fields.put("a", int64_t{1});
  q.record.fields.put("bad", std::nan(""));
  q.record.fields.put("c", true);
  q.record.fields.put("peerUserId", "  bob\n");
  batch.records.push_back(q);
  const std::string text = QoeJsonPayloadEncoder().encode(batch);
  const std::string id = *computeRecordId(qoeSdkChannel(), "pkg", "s", std::string("bob"), 1, "event");
  EXPECT_NE(text.find(R"({"type":"event","sessionId":"s","seq":1,"ts":5,"sessionType":"RTC_CALL","eventType":"X",)"
                      R"("a":1,"c":true,"peerUserId":"  bob\n","recordId":")" +
                      id + R"(","recordScope":"PEER"})"),
            std::string::npos)
      << text;
}

// The record id over its identity bytes, built here from their description.
TEST(QoeBatchJsonTest, RecordIdDigestsTheIdentityBytes) {
  std::string bytes = "qoe-record-v2";
  for (const char* field : {"c", "p", "s"}) bytes += std::string("\x01\x00\x00\x00\x01", 5) + field;
  bytes += std::string("\x00", 1) + std::string("\x00\x00\x00\x01", 4) + std::string("\x01\x00\x00\x00\x05", 5) +
           "event";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  EXPECT_EQ(computeRecordId("c", "p", "s", std::nullopt, 1, "EVENT"), Hex(digest, sizeof digest));
  EXPECT_FALSE(computeRecordId("c", "p", "s", std::nullopt, 0x100000000ull, "event"));
  // Peer ids: blanks cut, none when blank, Unicode form C.
  EXPECT_EQ(qoeIdentityPeerUserId(std::string("  alice\n")), "alice");
  EXPECT_FALSE(qoeIdentityPeerUserId(std::string("   ")));
  EXPECT_EQ(qoeIdentityPeerUserId(std::string("e\xCC\x81")), "\xC3\xA9");
}

TEST(QoeBatchJsonTest, ReplyScannerReadsCodesAndMessages) {
  const QoeJsonResponseParser parser;
  QoeUploadResponse r = parser.parse(R"({"code": 409 ,"message":"batch_in_progress"})");
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.message, "batch_in_progress");
  r = parser.parse(R"({"code":null,"message":"a\u0041b","sampleMode":"SUMMARY_ONLY","serverTime":"12"})");
  EXPECT_FALSE(r.code);
  EXPECT_EQ(r.message, "aAb");
  EXPECT_EQ(r.sampleMode, QoeSampleMode::kSummaryOnly);
  EXPECT_EQ(r.serverTime, 12);
  EXPECT_FALSE(parser.parse(R"({"message":"open)").message);
  EXPECT_FALSE(parser.parse(R"({"code":"abc"})").code);
}

// Keys count only where they stand as member names; escapes give UTF-8; a
// reply that is not JSON gives nothing.
TEST(QoeBatchJsonTest, ReplyScannerReadsMembersOnlyAndDecodesEscapesToUtf8) {
  struct Case {
    const char* body;
    std::optional<int32_t> code;
    std::optional<int32_t> accepted;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      // A key's name written as a string value is no member.
      {R"({"message":"accepted","reason":"12 dropped"})", std::nullopt, std::nullopt, "accepted"},
      {R"({"error":"code","detail":{"x":"y"},"code":409})", 409, std::nullopt, std::nullopt},
      {R"({"note":"\"code\":5","code":7})", 7, std::nullopt, std::nullopt},
      {R"({"data":{"accepted":3},"accepted":4})", std::nullopt, 3, std::nullopt},
      {R"({"code":1,"code":2})", 1, std::nullopt, std::nullopt},
      {R"({"code":{"code":5}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"message":"caf\u00e9 \u4E2D"})", std::nullopt, std::nullopt, "caf\xC3\xA9 \xE4\xB8\xAD"},
      {R"({"message":"\ud83d\ude00!"})", std::nullopt, std::nullopt, "\xF0\x9F\x98\x80!"},
      {R"({"message":"x","code":"-3"})", -3, std::nullopt, "x"},
      // Not JSON: nothing is read, not even the members before the fault.
      {R"({"code":1,"message":"\ud83d"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"code":1,"message":"\ude00x"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"code":1,"message":"\u00g1"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"code":1,"message":"\q"})", std::nullopt, std::nullopt, std::nullopt},
      {"{\"code\":1,\"message\":\"\xFF\"}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"code":1} trailing)", std::nullopt, std::nullopt, std::nullopt},
      {"<html>code: 500</html>", std::nullopt, std::nullopt, std::nullopt},
  };
  const QoeJsonResponseParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const QoeUploadResponse r = parser.parse(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace orvan::qoe

namespace orvan::qoe {
namespace {

// Session, batch, failure and install ids: version 4, variant 10, and fresh
// random bits every time, also in a forked child, which must not repeat the
// ids its parent goes on to make (equal session ids make distinct records
// share their record ids, and the ingest keeps only one of them).
TEST(QoeIdTest, UuidsAreVersionFourAndNeverRepeatAcrossAFork) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = generateUuidV4();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string next = generateUuidV4();
    const bool written = ::write(fds[1], next.data(), next.size()) == static_cast<ssize_t>(next.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = generateUuidV4();
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buffer, 36), mine) << "the child repeated its parent's id";
}

}  // namespace
}  // namespace orvan::qoe

namespace orvan::qoe {
namespace {

// A byte that belongs to no UTF-8 character (a name cut by its sender, a
// text in another encoding) is written as U+FFFD, so that a strict ingest
// takes the batch; texts that would be cut are cut between characters.
TEST(QoeBatchJsonTest, TextsLeaveAsValidUtf8) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"a\xff" "b", "\"a" + r + "b\""},
      {"cut \xe4\xb8", "\"cut " + r + r + "\""},
      {"\xc0\xaf", "\"" + r + r + "\""},  // an overlong slash
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qoeJsonString(c.text), c.json);
  }
  // A stream id of 50 three-byte characters is cut to the 42 whole ones that fit 128 bytes.
  std::string han;
  for (int i = 0; i < 50; ++i) han += "\xe4\xb8\xad";
  EXPECT_EQ(sanitizeStreamId(han).size(), 126u);
  EXPECT_EQ(sanitizeStreamId(han), han.substr(0, 126));
}

}  // namespace
}  // namespace orvan::qoe
