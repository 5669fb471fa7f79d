// An independent WebRTC stack against the same media server: headless
// Chromium (fake devices) as a WHIP publisher whose canvas picture the SDK's
// WHEP player shows, and as a WHEP player showing what a test peer
// publishes. The page speaks plain WHIP/WHEP (one POST of a complete offer,
// with a bearer token when given) and reports what it sees to a small HTTP
// server of the test. That server serves the page too: the page's origin is
// not the media server's, and the browser keeps its web security, so what
// the page reads of the answers is what CORS lets it read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../whip/scripted_http_server.h"
#include "rtc/rtc_runtime.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "whep_fixture.h"
#include "wire/percent_encoding.h"

namespace orvan::test {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr auto kBrowserWait = std::chrono::seconds(40);

// mode=publish: a 640x480 canvas filled with rgb(200,40,40) (a small moving
// square at the top left) and the fake microphone, sent to `whip`.
// mode=play: receives from `whep` and reports the size and the colour of the
// picture's lower right quarter. Every report is POSTed to `report`; the
// first after an answer names its Location and ETag.
constexpr char kPage[] = R"html(<!doctype html>
<html><body><video id="v" muted autoplay playsinline></video><script>
const q = new URLSearchParams(location.search);
const report = (what) => fetch(q.get('report'), {method: 'POST', body: JSON.stringify(what)}).catch(() => {});
async function complete(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
    setTimeout(done, 3000);
  });
  return pc.localDescription.sdp;
}
async function exchange(pc, url) {
  const offer = await complete(pc);
  const headers = {'Content-Type': 'application/sdp'};
  if (q.get('token')) headers['Authorization'] = 'Bearer ' + q.get('token');
  const answer = await fetch(url, {method: 'POST', headers, body: offer});
  const text = await answer.text();
  if (answer.status !== 201) throw new Error('HTTP ' + answer.status + ' ' + text);
  report({location: answer.headers.get('Location'), etag: answer.headers.get('ETag')});
  await pc.setRemoteDescription({type: 'answer', sdp: text});
}
function preferH264(transceiver) {
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
  const h264 = codecs.filter((c) => c.mimeType === 'video/H264');
  if (h264.length) transceiver.setCodecPreferences(h264.concat(codecs.filter((c) => c.mimeType !== 'video/H264')));
}
async function publish() {
  const canvas = document.createElement('canvas');
  canvas.width = 640; canvas.height = 480;
  const ctx = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    ctx.fillStyle = 'rgb(200,40,40)'; ctx.fillRect(0, 0, 640, 480);
    ctx.fillStyle = 'rgb(255,255,255)'; ctx.fillRect((n++ * 4) % 200, 10, 40, 40);
  }, 33);
  const video = canvas.captureStream(30).getVideoTracks()[0];
  const audio = (await navigator.mediaDevices.getUserMedia({audio: true})).getAudioTracks()[0];
  const pc = new RTCPeerConnection();
  preferH264(pc.addTransceiver(video, {direction: 'sendonly'}));
  pc.addTransceiver(audio, {direction: 'sendonly'});
  await exchange(pc, q.get('whip'));
  pc.onconnectionstatechange = () => report({state: pc.connectionState});
  report({published: true});
}
async function play() {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('audio', {direction: 'recvonly'});
  preferH264(pc.addTransceiver('video', {direction: 'recvonly'}));
  const v = document.getElementById('v');
  pc.ontrack = (e) => { if (e.track.kind === 'video') { v.srcObject = new MediaStream([e.track]); v.play(); } };
  await exchange(pc, q.get('whep'));
  const canvas = document.createElement('canvas');
  setInterval(() => {
    if (!v.videoWidth) return;
    canvas.width = v.videoWidth; canvas.height = v.videoHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(v, 0, 0);
    const p = ctx.getImageData(Math.floor(v.videoWidth * 3 / 4), Math.floor(v.videoHeight * 3 / 4), 1, 1).data;
    const frames = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : -1;
    report({width: v.videoWidth, height: v.videoHeight, r: p[0], g: p[1], b: p[2], frames});
  }, 500);
}
(q.get('mode') === 'publish' ? publish() : play()).catch((e) => report({error: String(e)}));
</script></body></html>)html";

class ChromiumInteropTest : public WhepTest {
 protected:
  static void SetUpTestSuite() {}  // the browser gathers on real interfaces only

  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    WhepTest::SetUp();
  }

  // Opens the page in headless Chromium; its reports arrive at `pages`.
  bool openPage(ChildProcess& browser, const ScriptedHttpServer& pages, const std::string& query) {
    const std::string url = pages.url("/page?report=" + pages.url("/report") + "&" + query);
    std::string error;
    return browser.spawn({kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                          "--autoplay-policy=no-user-gesture-required",
                          "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + dir_.file("profile"),
                          url},
                         dir_.file("chromium.log"), &error);
  }

  // Whether any report so far has `key` (a later one may have replaced it:
  // the connection's state comes right after "published").
  static bool reported(const ScriptedHttpServer& pages, const std::string& key) {
    for (const SeenRequest& request : pages.requests()) {
      if (request.method != "POST" || request.target != "/report") continue;
      nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (parsed.is_object() && parsed.contains(key)) return true;
    }
    return false;
  }

  // The first report that has `key` (an empty object before any).
  static nlohmann::json firstReportWith(const ScriptedHttpServer& pages, const std::string& key) {
    for (const SeenRequest& request : pages.requests()) {
      if (request.method != "POST" || request.target != "/report") continue;
      nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (parsed.is_object() && parsed.contains(key)) return parsed;
    }
    return nlohmann::json::object();
  }

  // The page's latest report (an empty object before any).
  static nlohmann::json lastReport(const ScriptedHttpServer& pages) {
    nlohmann::json last = nlohmann::json::object();
    for (const SeenRequest& request : pages.requests()) {
      if (request.method != "POST" || request.target != "/report") continue;
      nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (parsed.is_object()) last = parsed;
    }
    return last;
  }

  static std::vector<ScriptedReply> PageScript() {
    return {ScriptedReply{200, kPage, "Content-Type: text/html\r\n"}, ScriptedReply{200, "ok", ""}};
  }

  std::string browserLog() const { return ReadFile(dir_.file("chromium.log")); }

  TempDir dir_;
};

TEST_F(ChromiumInteropTest, SdkPlayerShowsWhatChromiumPublishes) {
  internal::SetSharedRuntimesLoopbackOnly(false);
  MediaServer server(0, {}, /*loopbackOnly=*/false);
  ASSERT_GT(server.port(), 0);
  ScriptedHttpServer pages(PageScript());
  ChildProcess browser;
  ASSERT_TRUE(openPage(browser, pages,
                       "mode=publish&whip=" + server.url("/whip/live/browser") +
                           "&token=" + wire::PercentEncode(MediaServer::token("browser", "chromium"))));
  ASSERT_TRUE(WaitUntil([&] { return reported(pages, "published") || reported(pages, "error"); }, kBrowserWait))
      << lastReport(pages).dump() << browserLog();
  ASSERT_FALSE(reported(pages, "error")) << lastReport(pages).dump() << server.log();
  // The page read the resource's URL and version.
  const nlohmann::json answered = firstReportWith(pages, "location");
  EXPECT_EQ(answered.value("location", "").rfind("/whip/resource/", 0), 0u) << answered.dump();
  EXPECT_FALSE(answered.value("etag", "").empty()) << answered.dump();

  RecordingPullListener listener;
  auto view = std::make_shared<PatternView>();
  internal::WhepPuller player;
  player.setListener(&listener);
  ASSERT_TRUE(player.initialize(internal::WhepPullConfig{}));
  player.setPreviewPlayer(view);
  ASSERT_TRUE(player.startPull(server.url("/whep/live/browser")));
  // rgb(200,40,40) in limited-range BT.709 YUV (Chromium converts canvas
  // frames with BT.709).
  const PatternColour canvasRed{80, 112, 198};
  // Chromium may start below 640x480 while its bandwidth estimate ramps up.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return view->tally().frames() > 30 && view->tally().width() == 640 &&
               SameColour(view->tally().lastColour(), canvasRed, 16);
      },
      kMediaWait))
      << Describe(listener, server) << " frames " << view->tally().frames() << " width " << view->tally().width()
      << " colour " << int(view->tally().lastColour().y) << " " << int(view->tally().lastColour().u) << " "
      << int(view->tally().lastColour().v);
  const auto [firstWidth, firstHeight] = listener.firstVideo();
  EXPECT_GT(firstWidth, 0);
  EXPECT_EQ(firstWidth * 3, firstHeight * 4);
  player.release();
}

// Here playing takes a token too: the page shows a view-only one.
TEST_F(ChromiumInteropTest, ChromiumPlaysWhatATestPeerPublishes) {
  internal::SetSharedRuntimesLoopbackOnly(false);
  MediaServer server(0, {"--play-needs-token"}, /*loopbackOnly=*/false);
  ASSERT_GT(server.port(), 0);
  // Full-scale red in limited-range YUV: RGB about (255, 0, 0).
  auto publisher = publish(server, "peer", PatternColour{81, 90, 240});
  ASSERT_TRUE(publisher);
  ScriptedHttpServer pages(PageScript());
  ChildProcess browser;
  ASSERT_TRUE(openPage(browser, pages,
                       "mode=play&whep=" + server.url("/whep/live/peer") + "&token=" +
                           wire::PercentEncode(MediaServer::token("peer", "chromium", /*mayPublish=*/false))));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const nlohmann::json report = lastReport(pages);
        return report.contains("error") || (report.value("width", 0) > 0 && report.value("frames", 0) > 30);
      },
      kBrowserWait))
      << lastReport(pages).dump() << "\n" << server.log() << browserLog();
  const nlohmann::json report = lastReport(pages);
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(firstReportWith(pages, "location").value("location", "").rfind("/whep/resource/", 0), 0u);
  EXPECT_EQ(report.value("width", 0), kPatternWidth);
  EXPECT_EQ(report.value("height", 0), kPatternHeight);
  EXPECT_GT(report.value("r", 0), 200) << report.dump();
  EXPECT_LT(report.value("g", 255), 60) << report.dump();
  EXPECT_LT(report.value("b", 255), 60) << report.dump();
}

// A server that lets only another origin's pages read its answers: the
// browser keeps this page from reading the answer, so it cannot publish.
TEST_F(ChromiumInteropTest, APageOfAnOriginNotAllowedCannotUseTheServer) {
  MediaServer server(0, {"--allowed-origins", "http://elsewhere.example"}, /*loopbackOnly=*/false);
  ASSERT_GT(server.port(), 0);
  ScriptedHttpServer pages(PageScript());
  ChildProcess browser;
  ASSERT_TRUE(openPage(browser, pages,
                       "mode=publish&whip=" + server.url("/whip/live/browser") +
                           "&token=" + wire::PercentEncode(MediaServer::token("browser", "chromium"))));
  ASSERT_TRUE(WaitUntil([&] { return reported(pages, "published") || reported(pages, "error"); }, kBrowserWait))
      << lastReport(pages).dump() << browserLog();
  EXPECT_TRUE(reported(pages, "error")) << lastReport(pages).dump();
  EXPECT_FALSE(reported(pages, "location")) << firstReportWith(pages, "location").dump();
}

}  // namespace
}  // namespace orvan::test
