// The engine family of the C interface in one process: handles and argument
// checks of the exports, the event bridge's mapping and record choice, the
// callback gates and the remote-frame delivery racing their callers, and the
// QoE owner hand-over. Real engines (not joined); events are raised on the
// session's bridge the way the engine's event thread raises them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_api/engine_call.h"
#include "c_api/engine_event_bridge.h"
#include "c_api/engine_session.h"
#include "c_api/qoe_call_sink.h"
#include "internal/video_frame.h"
#include "orvan/orvan_c.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::capi {
namespace {

using test::LogCapture;
using test::WaitUntil;

// One engine through the C interface, destroyed at the end of the test.
class EngineHandle {
 public:
  EngineHandle() : handle_(orvan_engine_create()) {}
  ~EngineHandle() { orvan_engine_destroy(handle_); }
  OrvanEngineHandle get() const { return handle_; }
  // The session behind the handle, pinned for as long as it is held.
  std::shared_ptr<InteractiveEngineSession> session() const {
    return EngineHandleTable::instance().pin(ToHandle(handle_), nullptr);
  }

 private:
  OrvanEngineHandle handle_;
};

// What the C callbacks of a record saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

Seen& SeenOf(void* userData) { return *static_cast<Seen*>(userData); }

OrvanEngineEventCallbacks RecordingCallbacks(Seen& seen) {
  OrvanEngineEventCallbacks r{};
  r.user_data = &seen;
  r.on_first_remote_video_frame = [](void* u, const char* user, int w, int h, int elapsed) {
    SeenOf(u).add("first_video " + std::string(user) + " " + std::to_string(w) + "x" + std::to_string(h) +
                  " " + std::to_string(elapsed));
  };
  r.on_local_screen_share_state_changed = [](void* u, int state, int reason) {
    SeenOf(u).add("local_share " + std::to_string(state) + " " + std::to_string(reason));
  };
  r.on_audio_volume_indication = [](void* u, const OrvanAudioVolumeInfo* volumes, int count) {
    std::string text = "volumes " + std::to_string(count) + (volumes == nullptr ? " null" : "");
    for (int i = 0; i < count; ++i) text += " " + std::string(volumes[i].user_id) + "=" + std::to_string(volumes[i].volume);
    SeenOf(u).add(text);
  };
  r.on_message_received = [](void* u, const char* from, const char* text) {
    SeenOf(u).add("message " + std::string(from) + " " + text);
  };
  return r;
}

TEST(EngineCApiTest, HandlesAreEngineKindAndRefusedOnceDestroyed) {
  LogCapture log;
  EXPECT_STREQ(orvan_get_version(), "3.0.3.3");
  OrvanEngineHandle engine = orvan_engine_create();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(ToHandle(engine) >> 56, 2u);
  EXPECT_EQ(orvan_engine_is_in_channel_ex(engine, nullptr), 0);
  char buffer[8] = "x";
  EXPECT_EQ(orvan_engine_get_channel_id_ex(engine, nullptr, buffer, sizeof buffer), 1) << "size needed of \"\"";
  EXPECT_STREQ(buffer, "");
  orvan_engine_destroy(engine);

  EXPECT_EQ(orvan_engine_leave_channel(engine), 1);
  EXPECT_EQ(orvan_engine_send_message(engine, "hi", "peer"), 1);
  EXPECT_EQ(orvan_engine_get_connection_ids(engine, buffer, sizeof buffer), 0);
  EXPECT_TRUE(log.contains("orvan_engine_leave_channel(0x2")) << "the export names itself";
  orvan_engine_destroy(engine);
  EXPECT_TRUE(log.contains("destroy(engine, 0x2")) ;
  orvan_engine_destroy(nullptr);  // silent
  // Forged values: another kind, an index never handed out.
  EXPECT_EQ(orvan_engine_leave_channel(reinterpret_cast<OrvanEngineHandle>(0xdeadbeef)), 1);
  EXPECT_EQ(orvan_engine_leave_channel(reinterpret_cast<OrvanEngineHandle>(0x02000001ffffffffULL)), 1);
  orvan_engine_destroy(reinterpret_cast<OrvanEngineHandle>(0xdeadbeef));
  OrvanMouseMoveEvent move{};
  EXPECT_EQ(orvan_engine_send_mouse_move(nullptr, "peer", &move), 1);
  EXPECT_EQ(orvan_engine_set_callbacks(nullptr, nullptr), 1);
}

TEST(EngineCApiTest, ExportsCheckTheirArgumentsBeforeTheEngine) {
  EngineHandle engine;
  const OrvanEngineHandle e = engine.get();
  const uint8_t byte = 1;
  OrvanMouseMoveEvent move{};
  OrvanCallStats stats{};
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"initialize null config", orvan_engine_initialize(e, nullptr), 1},
      {"join null channel", orvan_engine_join_channel(e, nullptr, "u", "t", 0, nullptr), 1},
      {"join_ex null connection", orvan_engine_join_channel_ex(e, nullptr, "c", "u", "t", 0, nullptr, nullptr), 1},
      {"send_message null text", orvan_engine_send_message(e, nullptr, "peer"), 1},
      {"send_data length 0", orvan_engine_send_data(e, &byte, 0, "peer", true), 1},
      {"send_data null bytes", orvan_engine_send_data(e, nullptr, 4, "peer", true), 1},
      {"mouse move null recipient", orvan_engine_send_mouse_move(e, nullptr, &move), 1},
      {"mouse move null record", orvan_engine_send_mouse_move(e, "peer", nullptr), 1},
      {"clipboard not UTF-8", orvan_engine_send_clipboard(e, "peer", "\xff\xfe"), 900},
      {"answer negative peer", orvan_engine_answer_peer_call(e, -1, 1), 1},
      {"connect null key", orvan_engine_connect_peer_server(e, "http://x", "dev", nullptr), 1},
      {"stream type 2", orvan_engine_set_remote_video_stream_type(e, "peer", 2), 1},
      {"default stream type -1", orvan_engine_set_remote_default_video_stream_type(e, -1), 1},
      {"remote stats null user", orvan_engine_get_remote_stats(e, nullptr, &stats), 1},
      {"local stats null output", orvan_engine_get_local_stats(e, nullptr), 1},
      {"screen source 2", orvan_engine_setup_remote_video_source_ex(e, nullptr, "peer", 2, nullptr), 1},
      {"capture negative process", orvan_engine_start_screen_capture_excluding_process(e, 0, nullptr, -1), 1},
      {"callbacks_ex null connection", orvan_engine_set_callbacks_ex(e, nullptr, nullptr), 1},
      {"renew null token", orvan_engine_renew_token(e, nullptr), 1},
      // The engine's own code: screen capture needs an initialised engine.
      {"screen capture uninitialised", orvan_engine_start_screen_capture(e, 0, nullptr), 2},
      // A window no renderer can draw into leaves the view detached.
      {"view of no window", orvan_engine_setup_local_video(e, reinterpret_cast<void*>(0x1)), 0},
      {"configure empty device id", orvan_engine_configure_peer_server(e, ""), 1},
      // The engine's own code for a connection it has not made.
      {"callbacks_ex unknown connection", orvan_engine_set_callbacks_ex(e, "screen", nullptr), 4},
      {"channel options null output", orvan_engine_get_channel_media_options_ex(e, "", nullptr), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Outside a channel there are no options to read, on the default
  // connection or one never made; the record is left as it was.
  for (const char* connection : {"", "screen"}) {
    OrvanChannelMediaOptions options{};
    std::memset(&options, 7, sizeof options);
    EXPECT_EQ(orvan_engine_get_channel_media_options_ex(e, connection, &options), 4) << "'" << connection << "'";
    EXPECT_EQ(options.publish_audio, 7) << "'" << connection << "'";
  }

  const struct {
    OrvanVideoEncoderConfig config;
    bool refused;
  } encoders[] = {
      {{1280, 720, 30, 800, 0, 0}, false},   // maximum 0 keeps the default
      {{1280, 720, 30, 800, 500, 0}, true},  // maximum below minimum
      {{1280, 720, 30, 0, -1, 0}, true},
      {{1280, 720, 30, 2147484, 0, 0}, true},  // kbps * 1000 would overflow
      {{-5, 720, 0, 0, 2147483, 0}, false},
  };
  for (const auto& c : encoders) {
    const int rc = orvan_engine_set_video_encoder_configuration(e, &c.config);
    EXPECT_EQ(rc == 1, c.refused) << c.config.min_bitrate_kbps << ".." << c.config.max_bitrate_kbps << ": " << rc;
  }
}

// The host asks for the system's sound before it initialises; only the three
// values with a source are taken, each reaching the engine.
TEST(EngineCApiTest, AudioSourceTypeTakesMicrophoneSystemSoundAndMixedOnly) {
  EngineHandle engine;
  LogCapture log;
  const struct {
    int type;
    int want;
    const char* line;
  } cases[] = {
      {1, 0, "Audio source type -> LOOPBACK"}, {2, 0, "Audio source type -> MIXED"},
      {0, 0, "Audio source type -> MICROPHONE"}, {3, 1, "SCREEN_CAPTURE (3) has no audio source"},
      {4, 1, "FILE (4) has no audio source"},    {5, 1, "CUSTOM (5) has no audio source"},
      {-1, 1, "UNKNOWN (-1) has no audio source"}, {6, 1, "UNKNOWN (6) has no audio source"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvan_engine_set_audio_source_type(engine.get(), c.type), c.want) << c.type;
    EXPECT_TRUE(log.contains(c.line)) << c.type;
  }
  EXPECT_EQ(orvan_engine_set_audio_source_type(nullptr, 1), 1);
}

TEST(EngineCApiTest, TextGettersCopyWhatFitsAndReturnTheSizeNeeded) {
  char buffer[4];
  EXPECT_EQ(CopyText("channel", buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "cha");
  EXPECT_EQ(CopyText("channel", nullptr, 0), 8);
  char participant[64];
  CopyFixed(std::string(100, 'u'), participant);
  EXPECT_EQ(std::string(participant), std::string(63, 'u'));
}

TEST(EngineCApiTest, BridgeMapsEventsOntoTheRecordsCallbacks) {
  EngineHandle engine;
  Seen seen;
  const OrvanEngineEventCallbacks record = RecordingCallbacks(seen);
  ASSERT_EQ(orvan_engine_set_callbacks(engine.get(), &record), 0);
  auto session = engine.session();
  ASSERT_NE(session, nullptr);
  EngineEventBridge& bridge = *session->engineHandler();

  bridge.onFirstRemoteVideoFrameArrived("alice", 42);
  bridge.onFirstRemoteVideoFrame("alice", 640, 360, 43);
  bridge.onScreenShareStarted();
  bridge.onScreenShareStopped(5);
  bridge.onAudioVolumeIndication({});
  bridge.onAudioVolumeIndication({{"alice", 30, false}, {"me", 7, true}});
  bridge.onWarning(static_cast<WarningCode>(1), "not for C callers");
  bridge.onCameraSwitched(1);
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"first_video alice 0x0 42", "first_video alice 640x360 43",
                                                  "local_share 1 0", "local_share 0 5", "volumes 0 null",
                                                  "volumes 2 alice=30 me=7"}));

  // Peer-server events go through their own record.
  struct PeerSeen {
    int count = -1;
    std::string name;
    bool nullArray = false;
  } peers;
  OrvanPeerServerCallbacks peerRecord{};
  peerRecord.user_data = &peers;
  peerRecord.on_peer_list = [](void* u, const OrvanPeerServerInfo* list, int count) {
    auto& p = *static_cast<PeerSeen*>(u);
    p.count = count;
    p.nullArray = list == nullptr;
    if (list != nullptr) p.name = list[0].name;
  };
  ASSERT_EQ(orvan_engine_set_peer_server_callbacks(engine.get(), &peerRecord), 0);
  bridge.onPeerList({});
  EXPECT_EQ(peers.count, 0);
  EXPECT_TRUE(peers.nullArray);
  bridge.onPeerList({{7, std::string(300, 'n'), true}});
  EXPECT_EQ(peers.count, 1);
  EXPECT_EQ(peers.name, std::string(255, 'n'));
  ASSERT_EQ(orvan_engine_set_peer_server_callbacks(engine.get(), nullptr), 0);
  orvan_engine_set_callbacks(engine.get(), nullptr);
}

TEST(EngineCApiTest, ConnectionRecordTakesPrecedenceUntilCleared) {
  EngineHandle engine;
  Seen shared;
  Seen own;
  const OrvanEngineEventCallbacks sharedRecord = RecordingCallbacks(shared);
  const OrvanEngineEventCallbacks ownRecord = RecordingCallbacks(own);
  ASSERT_EQ(orvan_engine_set_callbacks(engine.get(), &sharedRecord), 0);
  // The connection does not exist yet (4), but its record is kept.
  EXPECT_EQ(orvan_engine_set_callbacks_ex(engine.get(), "screen", &ownRecord), 4);
  auto session = engine.session();
  EngineEventBridge* screen = session->connectionHandler("screen", &ownRecord);
  screen->onMessageReceived("bob", "one");
  session->engineHandler()->onMessageReceived("bob", "two");
  EXPECT_EQ(orvan_engine_set_callbacks_ex(engine.get(), "screen", nullptr), 4);
  EXPECT_EQ(session->connectionHandler("screen", nullptr), screen) << "the handler object is kept";
  screen->onMessageReceived("bob", "three");
  EXPECT_EQ(own.all(), (std::vector<std::string>{"message bob one"}));
  EXPECT_EQ(shared.all(), (std::vector<std::string>{"message bob two", "message bob three"}));
}

TEST(EngineCApiTest, DestroyFromInsideACallbackIsRefusedAndFromAnotherThreadWaits) {
  LogCapture log;
  // From inside: refused, and the handle is unusable from then on.
  struct Context {
    OrvanEngineHandle engine;
    std::promise<void> entered;
    std::shared_future<void> release;
  };
  OrvanEngineHandle self = orvan_engine_create();
  Context inside{self, {}, {}};
  OrvanEngineEventCallbacks record{};
  record.user_data = &inside;
  record.on_message_received = [](void* u, const char*, const char*) {
    orvan_engine_destroy(static_cast<Context*>(u)->engine);
  };
  ASSERT_EQ(orvan_engine_set_callbacks(self, &record), 0);
  {
    auto session = EngineHandleTable::instance().pin(ToHandle(self), nullptr);
    ASSERT_NE(session, nullptr);
    session->engineHandler()->onMessageReceived("peer", "destroy me");
  }
  EXPECT_TRUE(log.contains("was called from inside this session's own callback"));
  EXPECT_EQ(orvan_engine_send_message(self, "hi", "peer"), 1);
  EXPECT_TRUE(log.contains("handle is being destroyed; call refused."));

  // From another thread: waits until the callback in flight has returned.
  OrvanEngineHandle other = orvan_engine_create();
  std::promise<void> release;
  Context waiting{other, {}, release.get_future().share()};
  record.user_data = &waiting;
  record.on_message_received = [](void* u, const char*, const char*) {
    auto* c = static_cast<Context*>(u);
    c->entered.set_value();
    c->release.wait();
  };
  ASSERT_EQ(orvan_engine_set_callbacks(other, &record), 0);
  EngineEventBridge* bridge = EngineHandleTable::instance().pin(ToHandle(other), nullptr)->engineHandler();
  std::thread event([bridge] { bridge->onMessageReceived("peer", "slow"); });
  waiting.entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    orvan_engine_destroy(other);
    destroyed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return orvan_engine_leave_channel(other) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load()) << "destroy returned while a callback was still running";
  release.set_value();
  event.join();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

// Records swapped while events run: every event runs with one whole record,
// never a mix of two.
TEST(EngineCApiTest, EventRecordSwapsRaceEventsWithoutTearing) {
  EngineHandle engine;
  struct Tag {
    int id;
    std::atomic<int> mismatches{0};
    std::atomic<int> calls{0};
  };
  Tag a{1}, b{2};
  OrvanEngineEventCallbacks recordA{}, recordB{};
  recordA.user_data = &a;
  recordB.user_data = &b;
  recordB.on_message_received = [](void* u, const char*, const char*) {
    auto* tag = static_cast<Tag*>(u);
    tag->calls++;
    if (tag->id != 2) tag->mismatches++;
  };
  recordA.on_message_received = [](void* u, const char*, const char*) {
    auto* tag = static_cast<Tag*>(u);
    tag->calls++;
    if (tag->id != 1) tag->mismatches++;
  };
  ASSERT_EQ(orvan_engine_set_callbacks(engine.get(), &recordA), 0);
  EngineEventBridge* bridge = engine.session()->engineHandler();
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) bridge->onMessageReceived("peer", "1");
  });
  // Swap until the event thread has run through plenty of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (i < 2000 || a.calls + b.calls < 2000) && std::chrono::steady_clock::now() < deadline; ++i) {
    orvan_engine_set_callbacks(engine.get(), i % 2 ? &recordA : &recordB);
  }
  stop = true;
  events.join();
  EXPECT_EQ(a.mismatches.load() + b.mismatches.load(), 0);
  EXPECT_GT(a.calls.load() + b.calls.load(), 0);
}

TEST(CallbackGateTest, SetWaitsForCallsInFlightAndNeverCallsTheOldTableAgain) {
  struct Table {
    std::shared_ptr<int> value;  // freed by the test once set() returns
  };
  CallbackGate<Table> gate;
  gate.set(std::make_shared<const Table>(Table{std::make_shared<int>(1)}));

  // A slow call in flight blocks the clearing set until it returns.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread caller([&] {
    gate.invoke([&](const Table&) {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    gate.set(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());
  release.set_value();
  caller.join();
  clearer.join();
  EXPECT_FALSE(gate.invoke([](const Table&) { ADD_FAILURE() << "old table called after set"; }));

  // Setting from inside one of the gate's own calls does not wait for itself.
  gate.set(std::make_shared<const Table>(Table{std::make_shared<int>(2)}));
  EXPECT_TRUE(gate.invoke([&](const Table&) { gate.set(nullptr); }));

  // Many replacements racing many calls: each call reads a table that is
  // still alive (the sanitizer builds see a use after free otherwise).
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      while (!stop) gate.invoke([](const Table& table) { EXPECT_GT(*table.value, 0); });
    });
  }
  for (int i = 1; i < 500; ++i) {
    gate.set(std::make_shared<const Table>(Table{std::make_shared<int>(i)}));
  }
  gate.set(nullptr);
  stop = true;
  for (auto& c : callers) c.join();
}

std::shared_ptr<IVideoFrame> Frame(VideoFrameType type, int64_t timestampNs) {
  static const std::vector<uint8_t> plane(64 * 64, 128);
  if (type == VideoFrameType::NV12) {
    return VideoFrameFactory::createNV12Frame(64, 48, plane.data(), 64, plane.data(), 64, timestampNs, 0);
  }
  return VideoFrameFactory::createI420Frame(64, 48, plane.data(), 64, plane.data(), 32, plane.data(), 32,
                                                      timestampNs, 0);
}

struct FrameSink {
  std::atomic<int> frames{0};
  std::atomic<int64_t> lastTimestampMs{-1};
  std::atomic<int> lastStrideU{0};
  std::promise<void> firstEntered;
  std::shared_future<void> release;
};

void OnFrame(void* u, const char*, int width, int height, const uint8_t* y, int, const uint8_t*, int strideU,
             const uint8_t*, int, int64_t timestampMs) {
  auto* sink = static_cast<FrameSink*>(u);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_NE(y, nullptr);
  sink->lastTimestampMs = timestampMs;
  sink->lastStrideU = strideU;
  if (sink->frames++ == 0) {
    sink->firstEntered.set_value();
    sink->release.wait();
  }
}

TEST(RemoteFrameDeliveryTest, KeepsAtMostTwoFramesPendingAndDeliversI420Only) {
  EngineHandle engine;
  std::promise<void> release;
  FrameSink sink;
  sink.release = release.get_future().share();
  ASSERT_EQ(orvan_engine_set_remote_video_frame_callback(engine.get(), OnFrame, &sink), 0);
  auto session = engine.session();
  const auto& delivery = session->remoteFrames();
  const SessionRef<InteractiveEngineSession> entry = session->selfEntry();

  // The first frame blocks in the callback; one more may wait; the rest are
  // dropped, and the engine's own rendering always proceeds.
  EXPECT_TRUE(InteractiveEngineSession::interceptFrame(entry, delivery, Frame(VideoFrameType::I420, 1), "u"));
  sink.firstEntered.get_future().wait();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(InteractiveEngineSession::interceptFrame(entry, delivery,
                                                         Frame(VideoFrameType::I420, 7'999'999'999), "u"));
  }
  EXPECT_EQ(delivery->delivery.pending(), 2);
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return delivery->delivery.pending() == 0; }));
  EXPECT_EQ(sink.frames.load(), 2);
  EXPECT_EQ(sink.lastTimestampMs.load(), 7999) << "nanoseconds to milliseconds, truncated";
  EXPECT_EQ(sink.lastStrideU.load(), 32);

  // A frame that cannot be converted to I420 is skipped.
  EXPECT_TRUE(InteractiveEngineSession::interceptFrame(entry, delivery, Frame(VideoFrameType::NV12, 1), "u"));
  ASSERT_TRUE(WaitUntil([&] { return delivery->delivery.pending() == 0; }));
  EXPECT_EQ(sink.frames.load(), 2);

  // Without a callback no job is made.
  ASSERT_EQ(orvan_engine_set_remote_video_frame_callback(engine.get(), nullptr, nullptr), 0);
  EXPECT_TRUE(InteractiveEngineSession::interceptFrame(entry, delivery, Frame(VideoFrameType::I420, 1), "u"));
  EXPECT_EQ(delivery->delivery.pending(), 0);
  EXPECT_EQ(sink.frames.load(), 2);
}

class RecordingQoeSink : public IQoeCallSink {
 public:
  void onJoinSuccess(const std::optional<std::string>& channelId, const std::optional<std::string>& userId,
                     int32_t elapsedMs, const QoeCallInfo& info) override {
    add("join " + channelId.value_or("-") + " " + userId.value_or("-") + " " + std::to_string(elapsedMs) + " " +
        info.callType);
  }
  void stop(const std::string& reason) override { add("stop " + reason); }
  void onRemoteJoin(const std::string& userId) override { add("remote_join " + userId); }
  void onLocalDeviceError(bool isAudio, int32_t code, const std::string& label) override {
    add(std::string(isAudio ? "audio" : "video") + "_error " + std::to_string(code) + " " + label);
  }
  void onConnected(const std::string& kind, const std::string&) override { add("connected " + kind); }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(QoeHooksTest, TheFirstJoinedConnectionOwnsQoeUntilItLeaves) {
  auto sink = std::make_shared<RecordingQoeSink>();
  setQoeCallSinkFactoryForTesting([sink] { return sink; });
  EngineHandle engine;
  setQoeCallSinkFactoryForTesting({});
  auto session = engine.session();
  EngineEventBridge* main = session->connectionHandler("main", nullptr);
  EngineEventBridge* screen = session->connectionHandler("screen", nullptr);
  session->qoe().recordJoin("main", 1, "");
  session->qoe().recordJoin("screen", 0, "");

  main->onJoinChannelSuccess("room", "me", 120);
  screen->onJoinChannelSuccess("room", "me-screen", 90);  // not the owner: nothing
  screen->onUserJoined("bob", 3);
  main->onLocalConnectionStateChanged(CONNECTION_STATE_CONNECTED);  // GROUP owner
  screen->onConnectionStateChanged(CONNECTION_STATE_CONNECTED, 0, "");
  main->onLocalVideoStateChanged(LOCAL_VIDEO_STATE_FAILED, LOCAL_VIDEO_REASON_NO_PERMISSION);
  main->onLocalVideoStateChanged(LOCAL_VIDEO_STATE_FAILED, static_cast<LocalVideoStateReason>(9));
  main->onLeaveChannel(30);
  screen->onUserJoined("carol", 3);  // the new owner
  EXPECT_EQ(sink->all(), (std::vector<std::string>{"join room me 120 GROUP", "connected LOCAL_PUBLISH",
                                                   "video_error 201 NO_PERMISSION", "video_error 200 CAPTURE_FAILURE",
                                                   "stop USER_STOP", "join room me-screen -1 ONE_TO_ONE",
                                                   "remote_join carol"}));
  EXPECT_TRUE(session->qoe().isOwner("screen"));
  session.reset();
}

}  // namespace
}  // namespace orvan::capi
