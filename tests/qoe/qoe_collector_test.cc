// A runtime with the real HTTP uploader against the real collector
// (orvan-devserver on 127.0.0.1): batches, record ids, retries with back-off,
// a collector that goes away and comes back, the remote collection switch.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "collector_client.h"
#include "qoe/qoe_http_transport.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_live_binder.h"
#include "qoe/qoe_runtime.h"
#include "support/dev_server_process.h"
#include "support/temp_dir.h"
#include "wire/qoe_record_id.h"

namespace orvan::test {
namespace {

using namespace orvan::qoe;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAppPackage[] = "qoe-tests";

// One session's QoE parts, wired as the process entry wires them.
class RuntimeUnderTest {
 public:
  RuntimeUnderTest(const std::string& url, int32_t capacity = 100, const std::string& appPackage = kAppPackage) {
    QoeHttpUploader::Options options;
    options.urlProvider = [url] { return url; };
    options.ingestKeyProvider = [] { return std::string("test-ingest-key"); };
    options.timeoutMs = 5000;
    options.transport = qoeBlockingHttpPost;
    options.noWaitTransport = qoeHttpPostNoWait;
    uploader_ = std::make_shared<QoeHttpUploader>(std::move(options));
    QoeRuntime::Deps deps;
    deps.config.uploadUrl = url;
    deps.config.queueCapacity = capacity;
    deps.config.uploadIntervalMs = 1000;
    deps.appPackage = appPackage;
    deps.appName = "QoE tests";
    deps.appVersion = "1.0";
    deps.sdkVersion = "test";
    deps.ingestKey = "test-ingest-key";
    deps.installIdProvider = [] { return std::string("install-1"); };
    deps.clock = std::make_shared<SystemQoeClock>();
    deps.deviceInfoProvider = [] { return QoeDeviceInfo(); };
    deps.executor = executor_;
    deps.defaultUploader = uploader_;
    deps.remoteSampleProvider = latestRemoteQoeSample;
    runtime_ = QoeRuntime::create(std::move(deps));
    runtime_->refreshUploadState();
  }

  ~RuntimeUnderTest() {
    runtime_->release();
    executor_->shutdown();
    uploader_->abort();
  }

  std::unique_ptr<QoeSession> open(QoeSessionType type = QoeSessionType::kRtcCall) {
    QoeSessionParams params;
    params.sessionType = type;
    params.protocol = "RTC";
    params.role = "broadcaster";
    params.userId = "alice";
    params.roomId = "room-1";
    return runtime_->sessionManager()->startSession(params);
  }

  QoeRuntime& runtime() { return *runtime_; }
  QoeMetricsSnapshot metrics() const { return runtime_->metrics().snapshot(); }

 private:
  std::shared_ptr<QoeThreadExecutor> executor_ = std::make_shared<QoeThreadExecutor>();
  std::shared_ptr<QoeHttpUploader> uploader_;
  std::shared_ptr<QoeRuntime> runtime_;
};

QoeFields Window(double rttMs, int64_t videoFreezeMs) {
  QoeFields f;
  f.put("rttMs", rttMs);
  f.put("videoFreezeMs", videoFreezeMs);
  f.put("sampleWindowMs", static_cast<int64_t>(10000));
  return f;
}

int64_t StoredCount(const DevServerProcess& server, const std::string& sessionId) {
  return static_cast<int64_t>(CollectorRecords(server, sessionId).size());
}

bool SessionEnded(const DevServerProcess& server, const std::string& sessionId) {
  for (const nlohmann::json& r : CollectorRecords(server, sessionId)) {
    if (r.value("type", "") == "session_end") return true;
  }
  return false;
}

class QoeCollectorTest : public ::testing::Test {
 protected:
  void TearDown() override { publishRemoteQoeSample(nullptr); }

  std::string urlOf(const DevServerProcess& server) const { return server.baseUrl() + "/v2/qoe/batch"; }
};

TEST_F(QoeCollectorTest, RecordsArriveInBatchesWithTheirIdsScopesAndGrades) {
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server));
  std::unique_ptr<QoeSession> session = qoe.open();
  session->event("JOIN_START", QoeFields());
  session->sample(Window(400, 0));  // POOR by round-trip time
  QoeFields peer;
  peer.put("peerUserId", "bob");
  session->event("REMOTE_USER_JOIN", peer);
  session->end("USER_STOP", QoeFields());

  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(20)))
      << server.logText();
  const nlohmann::json records = CollectorRecords(server, session->sessionId());
  ASSERT_EQ(records.size(), 5u) << records.dump(1);
  const char* kTypes[] = {"session_start", "event", "period_report", "event", "session_end"};
  for (size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& r = records[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["seq"], static_cast<int64_t>(i));
    EXPECT_EQ(r["type"], kTypes[i]);
    EXPECT_EQ(r["copies"], 1);
    EXPECT_EQ(r["userId"], "alice");
    std::optional<std::string> peerId;
    if (r.contains("peerUserId")) peerId = r["peerUserId"].get<std::string>();
    EXPECT_EQ(r["recordScope"], peerId ? "PEER" : "SESSION");
    EXPECT_EQ(r["recordId"], *wire::QoeRecordId("orvanstaging", kAppPackage, session->sessionId(), peerId,
                                                 r["seq"].get<uint64_t>(), r["type"].get<std::string>()));
  }
  EXPECT_EQ(records[2]["windowQuality"], "POOR");
  EXPECT_EQ(records[2]["windowQualityReason"], "RTT");
  EXPECT_EQ(records[2]["windowDurationMs"], 10000);
  EXPECT_EQ(records[4]["finalQuality"], "POOR");
  EXPECT_EQ(records[4]["endReason"], "USER_STOP");
  EXPECT_EQ(records[4]["cumulativePoorCount"], 1);
  // Each batch carries the SDK's headers; the key never reaches a record.
  const std::vector<RecordedRequest> posts = server.requests("/v2/qoe/batch");
  ASSERT_FALSE(posts.empty());
  for (const RecordedRequest& post : posts) {
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("X-QoE-Key"), "test-ingest-key");
    EXPECT_FALSE(post.header("X-QoE-Client-Now").empty());
    EXPECT_EQ(post.body.find("test-ingest-key"), std::string::npos);
  }
}

// Scripted answers of the collector and what the uploader makes of them.
TEST_F(QoeCollectorTest, RefusedBatchesAreRetriedWithBackOffAndStoredOnce) {
  struct Case {
    const char* name;
    const char* faults;
    int64_t retries;
    milliseconds atLeast;  // the wait the answers ask for
  };
  const Case kCases[] = {
      {"two 503s", R"({"status":503,"count":2})", 2, milliseconds(0)},
      {"429 with Retry-After", R"({"status":429,"count":1,"retry_after":"2"})", 1, milliseconds(1900)},
      {"409 batch in progress", R"({"status":409,"count":1,"body":"{\"code\":409,\"message\":\"batch_in_progress\"}"})",
       1, milliseconds(0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DevServerProcess server(ORVAN_DEV_SERVER);
    ASSERT_TRUE(server.started()) << server.startError();
    ASSERT_TRUE(server.request("POST", "/_dev/qoe/faults", c.faults).ok());
    RuntimeUnderTest qoe(urlOf(server));
    std::unique_ptr<QoeSession> session = qoe.open();
    const auto start = std::chrono::steady_clock::now();
    session->end("USER_STOP", QoeFields());  // an early upload
    ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(30)))
        << server.logText();
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    for (const nlohmann::json& r : CollectorRecords(server, session->sessionId())) EXPECT_EQ(r["copies"], 1);
    // The collector stores a batch before it answers: the uploader counts
    // the answer a moment after the records are there.
    EXPECT_TRUE(WaitFor(
        [&] {
          const QoeMetricsSnapshot now = qoe.metrics();
          return now.batchSuccess >= 1 &&
                 server.requests("/v2/qoe/batch").size() == static_cast<size_t>(now.batchRetry + now.batchSuccess);
        },
        seconds(10)));
    const QoeMetricsSnapshot m = qoe.metrics();
    EXPECT_EQ(m.batchRetry, c.retries);
    // The session's two records may leave in one batch or two (a round can start between them).
    EXPECT_GE(m.batchSuccess, 1);
    EXPECT_EQ(server.requests("/v2/qoe/batch").size(), static_cast<size_t>(c.retries + m.batchSuccess));
  }
}

TEST_F(QoeCollectorTest, RefusalsEndUploadingOrDropTheBatch) {
  struct Case {
    int status;
    bool terminal;
  };
  for (const Case& c : {Case{401, true}, Case{415, true}, Case{400, false}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    DevServerProcess server(ORVAN_DEV_SERVER);
    ASSERT_TRUE(server.started()) << server.startError();
    ASSERT_TRUE(server.request("POST", "/_dev/qoe/faults", R"({"status":)" + std::to_string(c.status) + "}").ok());
    RuntimeUnderTest qoe(urlOf(server));
    std::unique_ptr<QoeSession> session = qoe.open();
    session->end("USER_STOP", QoeFields());
    // The two records leave in one batch or two (a round can start between them); after a
    // terminal refusal a record still to come is not collected at all.
    const QoeDropReason reason = c.terminal ? QoeDropReason::kTerminalFailure : QoeDropReason::kPoisonBatch;
    auto lost = [&] {
      const QoeMetricsSnapshot m = qoe.metrics();
      return m.dropped.at(reason) + m.dropped.at(QoeDropReason::kCollectionDisabled);
    };
    ASSERT_TRUE(WaitFor([&] { return lost() == 2; }, seconds(20)));
    const QoeMetricsSnapshot m = qoe.metrics();
    EXPECT_GE(m.dropped.at(reason), 1);
    EXPECT_EQ(m.batchRejected, c.terminal ? 1 : static_cast<int64_t>(server.requests("/v2/qoe/batch").size()));
    EXPECT_EQ(m.batchSuccess, 0);
    EXPECT_EQ(qoe.runtime().canCollect(), !c.terminal);
  }
}

// The collector stops while records keep coming, then starts again on the
// same port with the same database: what it had stays, what was queued
// arrives once, and the queue held no more than its bound meanwhile.
TEST_F(QoeCollectorTest, CollectorDownAndBackDeliversEachRecordOnceWithinTheQueueBound) {
  struct Case {
    const char* name;
    milliseconds outage;
    // A minute outlasts a batch's three attempts (about 7 s of back-off):
    // the batch is deferred for 30 s, retried, deferred again, and delivered
    // after the collector is back.
    bool attemptsExhausted;
  };
  for (const Case& c : {Case{"a short outage", milliseconds(1500), false}, Case{"a minute", seconds(60), true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("qoe.db");
    auto server = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions(),
                                                     std::vector<std::string>{"--qoe-db", db});
    ASSERT_TRUE(server->started()) << server->startError();
    const int port = server->port();
    constexpr int32_t kCapacity = 20;
    RuntimeUnderTest qoe(urlOf(*server), kCapacity);

    std::unique_ptr<QoeSession> before = qoe.open();
    before->end("USER_STOP", QoeFields());
    ASSERT_TRUE(WaitFor([&] { return SessionEnded(*server, before->sessionId()); }, seconds(20)));

    server->stop();
    std::unique_ptr<QoeSession> during = qoe.open();
    constexpr int kEvents = 40;
    for (int i = 0; i < kEvents; ++i) {
      QoeFields f;
      f.put("index", static_cast<int64_t>(i));
      during->event("TICK", f);
    }
    during->end("USER_STOP", QoeFields());
    std::this_thread::sleep_for(c.outage);

    server = std::make_unique<DevServerProcess>(
        ORVAN_DEV_SERVER, DevServerProcessOptions(),
        std::vector<std::string>{"--qoe-db", db, "--listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(server->started()) << server->startError();
    EXPECT_EQ(StoredCount(*server, before->sessionId()), 2) << "the restart kept what was stored";
    // Every record of the outage delivered or dropped for the bound; a batch whose
    // three attempts all fell in the outage waits 30 s for its next round.
    const int64_t produced = kEvents + 2;
    ASSERT_TRUE(WaitFor(
        [&] {
          return StoredCount(*server, during->sessionId()) + qoe.metrics().dropped.at(QoeDropReason::kQueueCapacity) ==
                 produced;
        },
        seconds(75)))
        << server->logText();

    const QoeMetricsSnapshot m = qoe.metrics();
    const nlohmann::json records = CollectorRecords(*server, during->sessionId());
    std::set<std::string> ids;
    for (const nlohmann::json& r : records) {
      EXPECT_EQ(r["copies"], 1) << r.dump();
      ids.insert(r["recordId"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), records.size());
    EXPECT_LE(m.queueHighWater, kCapacity);
    // Never both delivered and dropped.
    EXPECT_EQ(static_cast<int64_t>(records.size()) + m.dropped.at(QoeDropReason::kQueueCapacity), produced);
    EXPECT_GT(m.dropped.at(QoeDropReason::kQueueCapacity), 0);
    EXPECT_EQ(records.front()["type"], "session_start");
    EXPECT_GT(m.batchRetry + m.batchDeferred, 0);
    if (c.attemptsExhausted) {
      EXPECT_GE(m.batchRetry, 2) << "attempts 2 and 3 of the first round";
      EXPECT_GE(m.batchDeferred, 1) << "the attempts ran out and the batch waited for a later round";
      // Deferred batches are never dropped for their age.
      EXPECT_EQ(m.dropped.at(QoeDropReason::kRetryExpired), 0);
    }
  }
}

// A record with anything that looks like a credential, an address, an ICE
// candidate or a session description, or a text over 512 bytes, never leaves
// the process: it is dropped whole and counted.
TEST_F(QoeCollectorTest, RecordsWithSecretsOrLongTextsNeverLeave) {
  struct Case {
    std::string text;
    bool sent;
  };
  const Case cases[] = {
      {"Bearer eyJhbGciOi", false},
      {"rtmp://media.example/live/room?key=secret", false},
      {"a=candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host", false},
      {"v=0\r\no=- 46117 2 IN IP4 127.0.0.1", false},
      {std::string(513, 'x'), false},
      {std::string(512, 'x'), true},
      {"v=0.5 build", true},
      {"plain words", true},
  };
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server));
  std::unique_ptr<QoeSession> session = qoe.open();
  int sent = 0;
  for (const Case& c : cases) {
    QoeFields f;
    f.put("note", c.text);
    session->event("NOTE", f);
    sent += c.sent ? 1 : 0;
  }
  session->end("USER_STOP", QoeFields());
  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(20))) << server.logText();
  const nlohmann::json records = CollectorRecords(server, session->sessionId());
  std::vector<std::string> notes;
  for (const nlohmann::json& r : records) {
    if (r.value("eventType", "") == "NOTE") notes.push_back(r.value("note", ""));
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.sent) expected.push_back(c.text);
  }
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(static_cast<int>(records.size()), sent + 2);
  EXPECT_EQ(qoe.metrics().dropped.at(QoeDropReason::kSensitiveOrOversized),
            static_cast<int64_t>(std::size(cases)) - sent);
}

// A collector that holds every answer back: the calls that make records
// return all the same (uploads wait on their own threads), and the records
// arrive once the answers come.
TEST_F(QoeCollectorTest, ASlowCollectorNeverHoldsUpTheCallers) {
  constexpr milliseconds kHeld(4000);  // under the uploads' 5 s timeout
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  ASSERT_EQ(server.request("POST", "/_dev/qoe/faults", nlohmann::json{{"delay_ms", kHeld.count()}}.dump()).status,
            200);
  RuntimeUnderTest qoe(urlOf(server));
  std::unique_ptr<QoeSession> session = qoe.open();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    QoeFields f;
    f.put("index", static_cast<int64_t>(i));
    session->event("TICK", f);
    // Spread over more than one held answer, so later calls meet an upload in flight.
    if (i == 9) std::this_thread::sleep_for(milliseconds(1500));
  }
  session->end("USER_STOP", QoeFields());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, milliseconds(1500) + kHeld / 2) << "a caller waited for an upload";
  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(60))) << server.logText();
  EXPECT_EQ(StoredCount(server, session->sessionId()), 32);
}

// The collector keeps at most its bound of records, the oldest forgotten
// first, and no more batch rows than that either.
TEST_F(QoeCollectorTest, CollectorKeepsItsBoundOfRecordsAndBatches) {
  constexpr int kBound = 5;
  DevServerProcess server(ORVAN_DEV_SERVER, DevServerProcessOptions(),
                          std::vector<std::string>{"--qoe-max-records", std::to_string(kBound)});
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server));
  std::vector<std::string> sessions;
  // One session (start and end, two records) at a time: a batch or two each.
  for (int i = 0; i < 6; ++i) {
    std::unique_ptr<QoeSession> session = qoe.open();
    session->end("USER_STOP", QoeFields());
    sessions.push_back(session->sessionId());
    ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, sessions.back()); }, seconds(20))) << server.logText();
  }
  const nlohmann::json totals = CollectorGet(server, "/_dev/qoe/stats");
  EXPECT_EQ(totals["records"], kBound) << totals.dump();
  EXPECT_GE(totals["batches"].get<int64_t>(), 1) << totals.dump();
  EXPECT_LE(totals["batches"].get<int64_t>(), kBound) << totals.dump();
  EXPECT_EQ(StoredCount(server, sessions.front()), 0) << "the oldest went first";
  EXPECT_EQ(StoredCount(server, sessions.back()), 2);
}

TEST_F(QoeCollectorTest, RemoteSwitchTurnsCollectionOffAndOn) {
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server));

  publishRemoteQoeSample(std::make_shared<const nlohmann::json>(nlohmann::json{{"qoe_enabled", false}}));
  std::unique_ptr<QoeSession> off = qoe.open();
  off->end("USER_STOP", QoeFields());
  EXPECT_FALSE(qoe.runtime().canCollect());
  EXPECT_EQ(qoe.metrics().dropped.at(QoeDropReason::kCollectionDisabled), 2);

  publishRemoteQoeSample(std::make_shared<const nlohmann::json>(nlohmann::json{{"qoe_enabled", true}}));
  std::unique_ptr<QoeSession> on = qoe.open();
  on->end("USER_STOP", QoeFields());
  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, on->sessionId()); }, seconds(20)));
  EXPECT_EQ(StoredCount(server, off->sessionId()), 0);
  EXPECT_EQ(StoredCount(server, on->sessionId()), 2);
}

// Peer ids outside ASCII: the SDK hashes them in Unicode form C and the
// collector recomputes the same ids, so a decomposed accent and its
// precomposed letter are one peer.
TEST_F(QoeCollectorTest, NonAsciiPeerIdsAreHashedInFormCAtBothEnds) {
  struct Case {
    const char* sent;      // peerUserId as the record carries it
    const char* identity;  // what its id is hashed with
  };
  const Case kCases[] = {
      {"Zoe\xCC\x88", "Zo\xC3\xAB"},                              // e + combining diaeresis
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},                               // precomposed already
      {" \tJose\xCC\x81\n", "Jos\xC3\xA9"},                       // trimmed, then composed
      {"\xE6\x9D\x8E\xE9\x9B\xB7", "\xE6\x9D\x8E\xE9\x9B\xB7"},  // nothing to compose
  };
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server));
  std::unique_ptr<QoeSession> session = qoe.open();
  for (const Case& c : kCases) {
    QoeFields peer;
    peer.put("peerUserId", std::string(c.sent));
    session->event("REMOTE_USER_JOIN", peer);
  }
  session->end("USER_STOP", QoeFields());
  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(20)))
      << server.logText();
  const nlohmann::json records = CollectorRecords(server, session->sessionId());
  ASSERT_EQ(records.size(), 2u + std::size(kCases)) << records.dump(1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const nlohmann::json& r = records[i + 1];
    SCOPED_TRACE(kCases[i].identity);
    EXPECT_EQ(r["peerUserId"], kCases[i].sent);
    EXPECT_EQ(r["recordScope"], "PEER");
    EXPECT_EQ(r["recordId"], *wire::QoeRecordId("orvanstaging", kAppPackage, session->sessionId(),
                                                 std::string(kCases[i].identity), i + 1, "event"));
  }

  // An id hashed over the decomposed bytes is not the SDK's id: refused.
  const std::string decomposed = "Zoe\xCC\x88";
  const nlohmann::json record = {
      {"type", "event"},          {"sessionId", "nfc-check"}, {"seq", 0},
      {"ts", 1},                  {"sessionType", "RTC_CALL"}, {"eventType", "REMOTE_USER_JOIN"},
      {"peerUserId", decomposed}, {"recordScope", "PEER"},
      {"recordId", *wire::QoeRecordId("orvanstaging", kAppPackage, "nfc-check", decomposed, 0, "event")}};
  const nlohmann::json batch = {{"schemaVersion", 2}, {"batchId", "b-1"},     {"platform", "mac"},
                                {"appPackage", kAppPackage}, {"appName", "a"}, {"appVersion", "1"},
                                {"sdkVersion", "s"},  {"installId", "i"},     {"sentTs", 1},
                                {"events", nlohmann::json::array({record})}};
  const DevHttpResult refused =
      server.request("POST", "/v2/qoe/batch", batch.dump(),
                     {"Content-Type: application/json", "X-QoE-Key: k", "X-QoE-Client-Now: 1"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("record_id_mismatch"), std::string::npos) << refused.body;
  EXPECT_TRUE(CollectorRecords(server, "nfc-check").empty());
}

// Texts that are not UTF-8 reach the document as U+FFFD; their record ids are
// hashed over that same form, so the collector takes the batch: a package
// from a process name cut inside a character and a peer id with a stray byte.
TEST_F(QoeCollectorTest, IdentityTextsThatAreNotUtf8AreHashedAsTheDocumentCarriesThem) {
  const std::string cutPackage = "kestov-\xE4\xB8";  // a three-byte character cut after two
  const std::string replacement = "\xEF\xBF\xBD";
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(urlOf(server), 100, cutPackage);
  std::unique_ptr<QoeSession> session = qoe.open();
  QoeFields peer;
  peer.put("peerUserId", std::string("bob\xFF"));
  session->event("REMOTE_USER_JOIN", peer);
  session->end("USER_STOP", QoeFields());
  ASSERT_TRUE(WaitFor([&] { return SessionEnded(server, session->sessionId()); }, seconds(20)))
      << server.logText();
  const nlohmann::json records = CollectorRecords(server, session->sessionId());
  ASSERT_EQ(records.size(), 3u) << records.dump(1);
  const nlohmann::json& r = records[1];
  EXPECT_EQ(r["peerUserId"], "bob" + replacement);
  EXPECT_EQ(r["recordScope"], "PEER");
  // Each byte of the cut character stands for one replacement, as written.
  EXPECT_EQ(r["recordId"], *wire::QoeRecordId("orvanstaging", "kestov-" + replacement + replacement,
                                               session->sessionId(), "bob" + replacement, 1, "event"));
}

}  // namespace
}  // namespace orvan::test

namespace orvan::test {
namespace {

using namespace orvan::qoe;

// An error text naming an address (the pull player's own "Only rtmp:// and
// rtmps:// ...") is not recorded, so the ERROR and the terminal event of a
// live push and a live pull still reach the collector, with the code.
TEST(QoeLiveCollectorTest, ErrorsWhoseTextsNameAddressesStillReportTheirEvents) {
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  RuntimeUnderTest qoe(server.baseUrl() + "/v2/qoe/batch");
  std::shared_ptr<QoeSessionManager> manager(qoe.runtime().sessionManager(), [](QoeSessionManager*) {});
  const auto clock = [] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const std::string message =
      "Only rtmp:// and rtmps:// addresses can be played as third-party streams (rtmp://h/live/key?token=t)";
  for (bool push : {false, true}) {
    QoeLiveBinder binder([manager] { return manager; }, clock);
    QoeLiveBinder::StartInfo info;
    info.push = push;
    binder.start(info);
    binder.onError(1, message, false);
    binder.fail(message);
  }
  std::vector<nlohmann::json> ended;
  ASSERT_TRUE(WaitFor(
      [&] {
        ended.clear();
        for (const nlohmann::json& s : CollectorSessions(server)) {
          if (!s["ended"].get<bool>()) continue;
          const nlohmann::json records = CollectorRecords(server, s["sessionId"]);
          if (!records.empty() && records.back()["type"] == "session_end") ended.push_back(records);
        }
        return ended.size() == 2;
      },
      seconds(20)))
      << server.logText();
  std::set<std::string> terminals;
  for (const nlohmann::json& records : ended) {
    const std::vector<std::string> events = EventTypes(records);
    EXPECT_TRUE(Has(events, "ERROR")) << records.dump(1);
    const bool pushed = Has(events, "PUSH_FAILED");
    EXPECT_TRUE(pushed || Has(events, "PLAY_FAILED")) << records.dump(1);
    terminals.insert(pushed ? "push" : "pull");
    for (const nlohmann::json& r : records) {
      EXPECT_EQ(r.dump().find("://"), std::string::npos) << r.dump();
      if (r.value("eventType", "") == "ERROR") {
        EXPECT_TRUE(r.contains("errorCode")) << r.dump();
      }
    }
  }
  EXPECT_EQ(terminals, (std::set<std::string>{"push", "pull"}));
}

}  // namespace
}  // namespace orvan::test
