// kestov-home-account-bench: the home window's account path against a real
// orvan-account holding an account with 50 devices (hosts on live channels),
// each figure with its reference in the same run, in turns over several
// rounds (interleaved_runs.h):
// - sign-in to a populated home view: the client's sign-in (the exchange,
//   the session stored), the device list, the tiles and a full redraw of a
//   1200 x 800 home view; reference: the same sign-in HTTP exchange alone,
//   through the same request primitive;
// - presence change to the tile redrawn: a host says it is controlled (or no
//   longer), the server pushes the list, the live channel client reads it and
//   hands it to the main queue, the tiles are rebuilt and the view redrawn;
//   reference: the same push read off a bare WebSocket of the same account.
// Prints p50/p99 of each per round and the median ratios of the p50s with
// their spread.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/vexi_account.h"
#include "account/vexi_account_live.h"
#include "home/cover_cache.h"
#include "home/home_tiles.h"
#include "home/home_view.h"
#include "interleaved_runs.h"
#include "orvan/main_queue.h"
#include "support/account_server_process.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = orvan::bench;

constexpr char kVhost[] = "bench";
constexpr char kEmail[] = "bench@example.org";
constexpr char kPassword[] = "bench password 1";
constexpr int kHosts = 50;
constexpr int kViewWidth = 1200;
constexpr int kViewHeight = 800;

const char kUsage[] =
    "usage: kestov-home-account-bench [--rounds N] [--samples N]\n"
    "\n"
    "Against orvan-account with an account of 50 online devices, in turns for N rounds\n"
    "(default 5) of N samples each (default 30): sign-in to a populated home view vs the\n"
    "sign-in exchange alone, and a host's presence change to the tile redrawn vs the\n"
    "live channel's message alone. Prints p50/p99 (ms) and the median ratios.\n";

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Series {
  std::vector<double> p50, p99;
  void add(const std::vector<double>& samples) {
    p50.push_back(bench::Percentile(samples, 0.5));
    p99.push_back(bench::Percentile(samples, 0.99));
  }
};

// The home view as the home window keeps it: tiles from the records, redrawn whole.
class HomeScreen {
 public:
  HomeScreen(const std::string& coverFolder) : covers_(coverFolder), image_(kViewWidth, kViewHeight, QImage::Format_ARGB32) {
    view_.resize(kViewWidth, kViewHeight);
    view_.setLocalId("987654321");
  }
  void show(const std::string& email, const std::vector<kestov::VexiAccountDevice>& devices) {
    view_.setAccount(email);
    const kestov::HomeTiles tiles = kestov::MakeHomeTiles(devices, [](const std::string&) { return std::string(); }, covers_);
    view_.setDeviceNames(tiles.serverNames);
    view_.setMyDevices(tiles.tiles);
    QPainter painter(&image_);
    view_.paintTo(painter);
  }

 private:
  kestov::CoverCache covers_;
  kestov::VexiHomeView view_;
  QImage image_;
};

// Host `i`'s device key, the same each time it comes online (the server keeps the first one).
const std::string& HostKey(int i) {
  static std::vector<std::string> keys;
  while (static_cast<int>(keys.size()) <= i) keys.push_back(orvan::wire::Ed25519GenerateKeyPem());
  return keys[static_cast<size_t>(i)];
}

bool StartHosts(orvan::test::AccountServerProcess& server, const std::string& token,
                std::vector<std::unique_ptr<orvan::test::WsTestClient>>* hosts) {
  for (int i = 0; i < kHosts; ++i) {
    auto ws = std::make_unique<orvan::test::WsTestClient>();
    const std::string installId = "benchinstall" + std::to_string(i);
    nlohmann::json hello = {{"type", "hello"}, {"role", "host"}, {"installId", installId},
                            {"name", "Bench " + std::to_string(i)}, {"platform", "mac"}, {"version", ""},
                            {"controlled", false}};
    if (!ws->connect(server.liveUrl(), token)) return false;
    // A host's hello answers the channel's challenge with its device key.
    const std::optional<std::string> challenge = ws->receiveText(10000);
    const std::string nonce =
        orvan::wire::LiveChallengeNonce(nlohmann::json::parse(challenge.value_or(""), nullptr, false));
    auto claim = orvan::wire::SignDeviceClaim(nonce, installId, HostKey(i));
    if (nonce.empty() || !claim) return false;
    orvan::wire::AddDeviceClaim(hello, *claim);
    if (!ws->sendText(hello.dump())) return false;
    auto welcome = ws->receiveText(10000);
    if (!welcome || welcome->find("welcome") == std::string::npos) return false;
    hosts->push_back(std::move(ws));
  }
  return true;
}

// Reads text frames off `ws` until a "devices" push whose device `id` has
// `controlled`; false on a time-out.
bool ReadPush(orvan::test::WsTestClient& ws, const std::string& id, bool controlled, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    auto text = ws.receiveText(timeoutMs);
    if (!text) return false;
    const nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "devices") continue;
    for (const auto& device : message["devices"]) {
      if (device.value("deviceId", "") == id && device.value("controlled", !controlled) == controlled) return true;
    }
  }
  return false;
}

// Whatever arrived meanwhile on `ws`.
void Drain(orvan::test::WsTestClient& ws) {
  while (ws.receiveText(20)) {
  }
}

// Runs the main queue until it has been idle for a few milliseconds.
void PumpUntilIdle() {
  int idle = 0;
  while (idle < 3) {
    idle = orvan::MainQueue::runPending() == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PumpFor(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    orvan::MainQueue::runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench::kDefaultRounds;
  int samples = 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--samples") && i + 1 < argc) {
      samples = std::atoi(argv[++i]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (rounds < 1 || samples < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The client's session and covers in a folder of this run; the secret
  // store as a user-only file.
  orvan::test::TempDir dir;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::setenv(name, dir.file(name).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  orvan::test::AccountServerOptions options;
  options.vhost = kVhost;
  // Every sign-in of the run comes from one address.
  options.extraArgs = {"--open-requests-per-minute", "1000000"};
  orvan::test::AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-account: %s\n", server.startError().c_str());
    return 1;
  }
  const auto registered = server.registerAccount(kEmail, kPassword);
  const std::string token = registered.body.value("accessToken", "");
  if (registered.status != 200 || token.empty()) {
    std::fprintf(stderr, "register: %d %s\n", registered.status, registered.key().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<orvan::test::WsTestClient>> hosts;
  if (!StartHosts(server, token, &hosts)) {
    std::fprintf(stderr, "could not bring %d hosts online\n", kHosts);
    return 1;
  }

  // Their devices are the account's from now on, online or not.
  kestov::VexiAccount& account = kestov::VexiAccount::shared();
  account.configure(server.baseUrl(), kVhost, "benchclient");
  HomeScreen home(dir.file("covers"));
  std::printf("home account bench: %d devices online, %d rounds of %d samples\n", kHosts, rounds, samples);

  // ---- sign-in ----
  Series signIn, exchange;
  bool failed = false;
  const nlohmann::json loginBody = {
      {"vhost", kVhost}, {"email", kEmail}, {"password", kPassword}, {"clientDeviceId", "benchclient"}};
  bench::RunInTurns(rounds, {
      [&](int round) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
          const auto start = Clock::now();
          const kestov::VexiAccountResult login = account.login(kEmail, kPassword);
          const kestov::VexiAccountResult list = login.ok ? account.listDevices() : login;
          if (!list.ok || list.devices.size() != static_cast<size_t>(kHosts)) {
            std::fprintf(stderr, "sign-in: %ld %s (%zu devices)\n", static_cast<long>(list.status), list.code.c_str(),
                         list.devices.size());
            failed = true;
            return false;
          }
          home.show(account.email(), list.devices);
          ms.push_back(MsSince(start));
        }
        signIn.add(ms);
        return true;
      },
      [&](int round) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
          nlohmann::json out;
          const auto start = Clock::now();
          const kestov::VexiAccountResult result = account.request("POST", "/vexi/v1/auth/login", "", &loginBody, &out);
          ms.push_back(MsSince(start));
          if (!result.ok) {
            std::fprintf(stderr, "login exchange: %ld %s\n", static_cast<long>(result.status), result.code.c_str());
            failed = true;
            return false;
          }
        }
        exchange.add(ms);
        return true;
      },
  });
  if (failed) return 1;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d: sign-in to home view p50 %.2f p99 %.2f ms | sign-in exchange alone p50 %.2f p99 %.2f ms\n",
                r + 1, signIn.p50[r], signIn.p99[r], exchange.p50[r], exchange.p99[r]);
  }
  std::printf("sign-in to home view / exchange alone, p50: %s\n",
              bench::Describe(bench::SpreadOf(bench::Ratios(signIn.p50, exchange.p50))).c_str());
  std::printf("sign-in to home view / exchange alone, p99: %s\n",
              bench::Describe(bench::SpreadOf(bench::Ratios(signIn.p99, exchange.p99))).c_str());

  // ---- presence ----
  // The hosts again: a live channel that says nothing for a minute is closed
  // by the server, and the sign-ins took longer.
  hosts.clear();
  if (!StartHosts(server, token, &hosts)) {
    std::fprintf(stderr, "could not bring %d hosts online again\n", kHosts);
    return 1;
  }
  // Ours: the application's live channel; the tile redrawn on the main queue.
  std::atomic<bool> wanted{false};
  std::string wantedId;
  double paintedAtMs = -1;
  Clock::time_point sentAt;
  kestov::LiveObserver observer;
  double handedOverAtMs = -1;
  observer.onDevices = [&](const std::vector<kestov::VexiAccountDevice>& devices) {
    const double handedOver = MsSince(sentAt);
    home.show(account.email(), devices);
    for (const auto& device : devices) {
      if (device.deviceId == wantedId && device.controlled == wanted.load()) {
        paintedAtMs = MsSince(sentAt);
        handedOverAtMs = handedOver;
      }
    }
  };
  kestov::VexiAccountLive& live = kestov::VexiAccountLive::shared();
  live.addObserver(observer);
  live.startApp();
  bool ready = false;
  orvan::MainQueue::runPending();
  live.whenReadyWithin(std::chrono::milliseconds(15000), [&](bool ok) { ready = ok; });
  for (int i = 0; i < 1600 && !ready; ++i) PumpFor(10);
  if (!ready) {
    std::fprintf(stderr, "the live channel did not come up\n");
    return 1;
  }
  // Reference: a bare WebSocket of the same account in the application role.
  orvan::test::WsTestClient bare;
  if (!bare.connect(server.liveUrl(), token) || !bare.sendText(R"({"type":"hello","role":"app"})") ||
      !bare.receiveText(10000)) {
    std::fprintf(stderr, "bare live channel: %s\n", bare.error().c_str());
    return 1;
  }
  // Host `i`'s device id, as the pushes name it.
  std::vector<std::string> ids(kHosts);
  {
    const kestov::VexiAccountResult list = account.listDevices();
    for (const auto& device : list.devices) {
      const std::string& name = device.name;
      const size_t space = name.rfind(' ');
      if (space != std::string::npos) ids[std::atoi(name.c_str() + space + 1) % kHosts] = device.deviceId;
    }
  }
  std::vector<bool> controlled(kHosts, false);
  int next = 0;
  // Each sample flips the next host (a host may send 20 messages a second).
  auto flip = [&](int* host) {
    *host = next++ % kHosts;
    controlled[*host] = !controlled[*host];
    const nlohmann::json state = {{"type", "state"}, {"controlled", static_cast<bool>(controlled[*host])}};
    sentAt = Clock::now();
    return hosts[*host]->sendText(state.dump());
  };
  Series tile, message;
  std::vector<double> handedOverMs;
  bench::RunInTurns(rounds, {
      [&](int round) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
          int host = 0;
          paintedAtMs = -1;
          wantedId.clear();
          PumpUntilIdle();
          wantedId = ids[next % kHosts];
          wanted = !controlled[next % kHosts];
          if (!flip(&host)) return !(failed = true);
          while (paintedAtMs < 0 && MsSince(sentAt) < 10000) orvan::MainQueue::runPending();
          if (paintedAtMs < 0) {
            std::fprintf(stderr, "the tile of %s was not redrawn\n", wantedId.c_str());
            return !(failed = true);
          }
          ms.push_back(paintedAtMs);
          handedOverMs.push_back(handedOverAtMs);
          Drain(bare);
        }
        tile.add(ms);
        return true;
      },
      [&](int round) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
          int host = 0;
          wantedId.clear();
          PumpFor(2);
          const std::string id = ids[next % kHosts];
          const bool value = !controlled[next % kHosts];
          if (!flip(&host)) return !(failed = true);
          if (!ReadPush(bare, id, value, 10000)) {
            std::fprintf(stderr, "no push for %s\n", id.c_str());
            return !(failed = true);
          }
          ms.push_back(MsSince(sentAt));
        }
        message.add(ms);
        return true;
      },
  });
  if (failed) return 1;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d: presence to tile redrawn p50 %.3f p99 %.3f ms | live message alone p50 %.3f p99 %.3f ms\n",
                r + 1, tile.p50[r], tile.p99[r], message.p50[r], message.p99[r]);
  }
  std::printf("of which until the main queue ran the live channel's observer: p50 %.3f ms (all rounds)\n",
              bench::Percentile(handedOverMs, 0.5));
  std::printf("presence to tile redrawn / live message alone, p50: %s\n",
              bench::Describe(bench::SpreadOf(bench::Ratios(tile.p50, message.p50))).c_str());
  std::printf("presence to tile redrawn / live message alone, p99: %s\n",
              bench::Describe(bench::SpreadOf(bench::Ratios(tile.p99, message.p99))).c_str());
  return 0;
}
