// A GROUP room for tests: a media server (orvan-media), the real signaling
// server handing out its URLs, and members as engines in processes of their
// own. Every member's camera has a colour of its own, so a receiver can tell
// whose picture it shows.
#pragma once

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_host_process.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"
#include "tools/media_server_process.h"

namespace orvan::test {

inline constexpr char kGroupVhost[] = "group";
inline constexpr int kGroupCall = 1;
// Ceilings for a loaded machine; conditions end the waits.
inline constexpr std::chrono::seconds kGroupWait{60};
// Frames a watch must show before a picture counts as arriving.
inline constexpr int64_t kEnoughPictures = 5;

struct Member {
  std::string user;
  int u;
  int v;
};

// How a member joins.
struct GroupJoin {
  std::string xorKey;
  // SDK log lines containing it come as "log" events from the start.
  std::string watchText;
  // A command sent before the join (dual stream, ...).
  nlohmann::json before;
  // Merged into the host's init settings.
  nlohmann::json init = nlohmann::json::object();
  // The PulseAudio server the member's engine plays and captures on; empty:
  // the environment's.
  std::string pulseServer;
  // Camera size.
  int width = 160;
  int height = 96;
};

class GroupRoom {
 public:
  using Json = nlohmann::json;
  using Host = EngineHostProcess;

  explicit GroupRoom(std::vector<std::string> mediaFlags = {}, std::string channel = "room",
                     SignalServerOptions options = {})
      : media_(0, std::move(mediaFlags)), channel_(std::move(channel)) {
    options.mediaUrl = "http://127.0.0.1:" + std::to_string(media_.port());
    // Publishing takes a token of the media server's key: the signaling
    // server signs each member's for its own stream with it.
    options.mediaTokenKey = MediaServer::kTokenKey;
    signal_ = std::make_unique<SignalServerProcess>(ORVAN_SIGNAL_SERVER, options);
  }

  bool started() const { return media_.port() != 0 && signal_->started(); }
  MediaServer& media() { return media_; }
  SignalServerProcess& signal() { return *signal_; }

  Host& join(const Member& member, const std::string& xorKey = "", const std::string& watchText = "",
             const Json& before = Json()) {
    GroupJoin how;
    how.xorKey = xorKey;
    how.watchText = watchText;
    how.before = before;
    return join(member, how);
  }

  // Starts a member's engine and joins it; waits until the server accepted.
  Host& join(const Member& member, const GroupJoin& how) {
    Host& h = start(member, how);
    const size_t mark = h.eventCount();
    const Json reply = h.request({{"cmd", "join"},
                                  {"channel", channel_},
                                  {"user", member.user},
                                  {"token", signal_->mintToken(kGroupVhost, channel_, member.user)},
                                  {"callType", kGroupCall}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_FALSE(h.waitFor(Host::is("joinSuccess"), kGroupWait, mark).is_null()) << member.user;
    return h;
  }

  // Starts a member's engine without joining.
  Host& start(const Member& member, const GroupJoin& how) {
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    if (!how.pulseServer.empty()) ::setenv("PULSE_SERVER", how.pulseServer.c_str(), 1);
    auto host = std::make_unique<Host>(ORVAN_ENGINE_HOST, member.user);
    if (!how.pulseServer.empty()) {
      if (previous) {
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }
    Host& h = *host;
    hosts_[member.user] = std::move(host);
    Json init = {{"signalUrl", signal_->url()},
                 {"camera",
                  {{"width", how.width}, {"height", how.height}, {"fps", 10}, {"u", member.u}, {"v", member.v}}}};
    init.update(how.init);
    EXPECT_TRUE(h.init(init).value("ok", false)) << member.user;
    if (!how.xorKey.empty()) {
      EXPECT_EQ(h.request({{"cmd", "xorKey"}, {"key", how.xorKey}}).value("result", -1), 0);
    }
    if (!how.watchText.empty()) h.request({{"cmd", "watchLog"}, {"text", how.watchText}});
    if (!how.before.is_null()) {
      EXPECT_EQ(h.request(how.before).value("result", -1), 0) << how.before.dump();
    }
    return h;
  }

  std::string token(const std::string& user) const { return signal_->mintToken(kGroupVhost, channel_, user); }
  const std::string& channel() const { return channel_; }

  void leave(const std::string& user) {
    auto it = hosts_.find(user);
    if (it == hosts_.end()) return;
    if (std::getenv("GROUP_LOGS")) std::cerr << it->second->logText();
    it->second->request({{"cmd", "leave"}});
    hosts_.erase(it);
  }

  Host& host(const std::string& user) { return *hosts_.at(user); }

  // `viewer` draws `member`'s video into a renderer looking for its colour.
  void watch(const std::string& viewer, const Member& member) {
    const Json reply = host(viewer).request(
        {{"cmd", "groupWatch"}, {"user", member.user}, {"u", member.u}, {"v", member.v}});
    EXPECT_TRUE(reply.value("ok", false)) << viewer << " watching " << member.user;
  }
  // Every member watches every other one.
  void watchAll(const std::vector<Member>& members) {
    for (const Member& viewer : members) {
      for (const Member& m : members) {
        if (m.user != viewer.user) watch(viewer.user, m);
      }
    }
  }
  Json seen(const std::string& viewer, const std::string& member) {
    return host(viewer).request({{"cmd", "groupSeen"}, {"user", member}}).value("video", Json::object());
  }
  int64_t pictures(const std::string& viewer, const std::string& member) {
    return seen(viewer, member).value("pictures", int64_t{0});
  }
  int64_t frames(const std::string& viewer, const std::string& member) {
    return seen(viewer, member).value("frames", int64_t{0});
  }
  // `viewer` shows new pictures of `member` within `wait`.
  bool picturesGrow(const std::string& viewer, const std::string& member,
                    std::chrono::milliseconds wait = kGroupWait) {
    const int64_t before = pictures(viewer, member);
    return WaitUntil([&] { return pictures(viewer, member) >= before + kEnoughPictures; }, wait);
  }

  std::string logs() {
    std::string text;
    for (auto& [user, host] : hosts_) text += host->logText();
    return text + "---- media ----\n" + media_.log() + "---- signal ----\n" + signal_->logText();
  }

 private:
  MediaServer media_;
  std::unique_ptr<SignalServerProcess> signal_;
  std::string channel_;
  std::map<std::string, std::unique_ptr<Host>> hosts_;
};

}  // namespace orvan::test
