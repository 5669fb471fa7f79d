#include "ws_listener.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "http_message.h"
#include "hub_shards.h"
#include "shard_directory.h"
#include "tls_server_context.h"
#include "tool_log.h"
#include "wire/join_token.h"

namespace orvan::internal {
namespace {

constexpr const char* kSignalingPath = "/ws/signaling";
constexpr size_t kMaxCloseReasonBytes = 120;
// A client closed for a limit has this long to read the close frame and answer it.
constexpr std::chrono::milliseconds kDropGrace{3000};

bool IsSignalingResource(const std::string& resource) {
  std::string path = resource.substr(0, resource.find('?'));
  return path == kSignalingPath;
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One line per event, whatever bytes a user id holds.
void Log(const std::string& line) { WriteLogLine("orvan-signal", line); }

template <typename Config>
class WsListener final : public IWsListener {
 public:
  using Server = websocketpp::server<Config>;
  using Hdl = websocketpp::connection_hdl;
  using ConnectionPtr = typename Server::connection_ptr;
  using MessagePtr = typename Server::message_ptr;

  WsListener(asio::io_context& io, const ListenerSettings& settings)
      : io_(io), settings_(settings), limits_(*settings.limits) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&io);
    server_.set_max_message_size(settings.maxFrameBytes);
    // Small frames go out at once: signaling is latency-bound.
    server_.set_tcp_post_init_handler([this](Hdl h) {
      std::error_code ec;
      auto con = server_.get_con_from_hdl(h, ec);
      if (!ec) con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ec);
    });
    server_.set_validate_handler([this](Hdl h) { return validate(h); });
    server_.set_http_handler([this](Hdl h) { refuseHttp(h); });
    server_.set_open_handler([this](Hdl h) { onOpen(h); });
    server_.set_close_handler([this](Hdl h) { onGone(h); });
    server_.set_fail_handler([this](Hdl h) { onGone(h); });
    server_.set_message_handler([this](Hdl h, MessagePtr msg) { onMessage(h, msg); });
    server_.set_ping_handler([this](Hdl h, std::string) {
      heard(h);
      return true;
    });
    server_.set_pong_handler([this](Hdl h, std::string) { heard(h); });
  }

  Server& server() { return server_; }

  void attach(const ShardDirectory* directory) override {
    directory_ = directory;
    hub_ = directory->hubs[settings_.shardIndex];
  }

  size_t connectionCount() const override { return links_.size(); }

  void adopt(asio::ip::tcp::socket::native_handle_type socket, const asio::ip::tcp& protocol) override {
    ConnectionPtr con = accepting_ ? server_.get_connection() : nullptr;
    std::error_code ec;
    if (con) con->get_raw_socket().assign(protocol, socket, ec);
    if (!con || ec) {
      ::close(socket);
      return;
    }
    con->start();
  }

  void stopAccepting() override { accepting_ = false; }

  const char* scheme() const override;

  void sendText(ConnId id, const std::string& text) override {
    if (holdUntilOpen(id, text)) return;
    if (ConnectionPtr con = sendable(id)) enqueue(id, con, prepare(con, text));
  }

  void sendToMany(const std::vector<ConnId>& ids, const std::string& text) override {
    MessagePtr shared;
    for (ConnId id : ids) {
      if (holdUntilOpen(id, text)) continue;
      ConnectionPtr con = sendable(id);
      if (!con) continue;
      if (!shared) shared = prepare(con, text);
      enqueue(id, con, shared);
    }
  }

  void closeConnection(ConnId id, int code, const std::string& reason) override {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    Link& link = it->second;
    if (!link.open) {
      if (!link.closeWhenOpen) link.closeWhenOpen = std::make_pair(code, reason);
      return;
    }
    std::error_code ec;
    server_.close(link.hdl, static_cast<websocketpp::close::status::value>(code),
                  reason.substr(0, kMaxCloseReasonBytes), ec);
  }

  void sweep() override {
    if (settings_.pingIntervalMs <= 0) return;
    const int64_t now = SteadyMillis();
    std::vector<ConnId> dead;
    for (auto& [id, link] : links_) {
      if (link.dropping || !link.open) continue;
      const int64_t quiet = now - link.lastHeardMs;
      if (quiet >= settings_.deadTimeoutMs) {
        dead.push_back(id);
      } else if (quiet >= settings_.pingIntervalMs && now - link.lastPingMs >= settings_.pingIntervalMs) {
        link.lastPingMs = now;
        std::error_code ec;
        server_.ping(link.hdl, "", ec);
      }
    }
    for (ConnId id : dead) {
      auto it = links_.find(id);
      if (it == links_.end()) continue;
      Log("connection #" + std::to_string(id) + " of " + it->second.identity + " closed (" +
          std::to_string(kClosePolicy) + "): nothing heard for " +
          std::to_string((now - it->second.lastHeardMs) / 1000) + " s");
      closeAndDrop(it->second, kClosePolicy, "no answer to pings");
    }
  }

 private:
  struct Admission {
    std::string identity;  // of the token; empty when not valid
    std::string address;
  };
  // A connection from its accepted handshake on. It is the hub's from then,
  // before the client has read the handshake's answer: whatever the client
  // does once it has (an admin request naming it included) finds it there.
  // Until websocketpp opens it, sends and a close wait in the link.
  struct Link {
    Hdl hdl;
    std::string identity;
    int64_t lastHeardMs = 0;
    int64_t lastPingMs = 0;
    size_t home = 0;  // the shard of its room, whose hub hears of it
    bool open = false;
    bool dropping = false;  // closed for a limit: nothing more is sent or read
    std::vector<std::string> sendWhenOpen;
    size_t sendWhenOpenBytes = 0;
    std::optional<std::pair<int, std::string>> closeWhenOpen;
  };

  bool validate(Hdl h) {
    std::error_code ec;
    auto con = server_.get_con_from_hdl(h, ec);
    if (ec) return false;
    if (!IsSignalingResource(con->get_resource())) {
      con->set_status(websocketpp::http::status_code::not_found);
      return false;
    }
    Admission admission;
    admission.address = con->get_raw_socket().remote_endpoint(ec).address().to_string();
    // A room lives on one thread: over ws://, a head the router could not
    // read went to shard 0, and is refused here rather than served apart from
    // its room; over wss://, the room's home hears of it from here.
    const std::string authorization = con->get_request_header("Authorization");
    size_t home = settings_.shardIndex;
    if (std::optional<wire::JoinTokenClaims> claims = wire::ReadJoinToken(internal::BearerTokenOf(authorization))) {
      home = HomeShard(claims->vhost, claims->channel, settings_.shardCount);
    }
    if (home != settings_.shardIndex && !settings_.servesOtherShardsRooms) {
      Log("handshake from " + admission.address + " refused (400): request head not understood");
      con->set_status(websocketpp::http::status_code::bad_request);
      return false;
    }
    if (hub_) admission.identity = hub_->tokenIdentity(authorization);
    ConnectionLimits::Verdict verdict = limits_.admit(admission.identity, admission.address);
    if (verdict != ConnectionLimits::Verdict::kAdmitted) {
      bool perToken = verdict == ConnectionLimits::Verdict::kTooManyForToken;
      std::string what = perToken ? "connections for " + admission.identity
                                  : "connections from " + admission.address;
      int limit = perToken ? limits_.maxPerToken() : limits_.maxPerAddress();
      Log("handshake from " + admission.address + " refused (429): " + std::to_string(limit) + " " + what +
          " open already");
      con->set_status(websocketpp::http::status_code::too_many_requests);
      con->set_body("orvan-signal: at most " + std::to_string(limit) + " " +
                    (perToken ? "connections per token" : "connections per address") + "\n");
      return false;
    }
    const std::string identity = admission.identity;
    admissions_[h] = std::move(admission);
    if (hub_) {
      ConnId id = ++lastId_ * settings_.shardCount + settings_.shardIndex;
      Link& link = links_[id];
      link.hdl = h;
      link.lastHeardMs = link.lastPingMs = SteadyMillis();
      link.identity = identity.empty() ? "an unknown user" : identity;
      link.home = home;
      ids_[h] = id;
      toHub(home, [id, authorization](SignalHub& hub) { hub.onOpen(id, authorization); });
    }
    return true;
  }

  void refuseHttp(Hdl h) {
    std::error_code ec;
    auto con = server_.get_con_from_hdl(h, ec);
    if (ec) return;
    con->set_status(websocketpp::http::status_code::not_found);
    con->set_body("orvan-signal: WebSocket endpoint is " + std::string(kSignalingPath) + "\n");
  }

  // What the hub said to the connection while its handshake was finishing goes out now.
  void onOpen(Hdl h) {
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    const ConnId id = it->second;
    Link& link = links_[id];
    link.open = true;
    link.lastHeardMs = link.lastPingMs = SteadyMillis();
    std::vector<std::string> texts = std::move(link.sendWhenOpen);
    std::optional<std::pair<int, std::string>> close = std::move(link.closeWhenOpen);
    link.sendWhenOpen.clear();
    link.sendWhenOpenBytes = 0;
    for (const std::string& text : texts) sendText(id, text);
    if (close) closeConnection(id, close->first, close->second);
  }

  void onGone(Hdl h) {
    if (auto it = admissions_.find(h); it != admissions_.end()) {
      limits_.release(it->second.identity, it->second.address);
      admissions_.erase(it);
    }
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    ConnId id = it->second;
    ids_.erase(it);
    auto link = links_.find(id);
    const size_t home = link != links_.end() ? link->second.home : settings_.shardIndex;
    if (link != links_.end()) links_.erase(link);
    toHub(home, [id](SignalHub& hub) { hub.onClosed(id); });
  }

  void heard(Hdl h) {
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    auto link = links_.find(it->second);
    if (link != links_.end()) link->second.lastHeardMs = SteadyMillis();
  }

  void onMessage(Hdl h, MessagePtr msg) {
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    ConnId id = it->second;
    auto link = links_.find(id);
    if (link == links_.end() || link->second.dropping) return;
    link->second.lastHeardMs = SteadyMillis();
    if (msg->get_opcode() != websocketpp::frame::opcode::text) {
      closeConnection(id, kCloseUnsupportedData, "binary frames are not supported");
      return;
    }
    if (link->second.home == settings_.shardIndex) {
      guarded([&] { hub_->onText(id, msg->get_payload()); });
    } else {
      toHub(link->second.home, [id, text = std::move(msg->get_raw_payload())](SignalHub& hub) { hub.onText(id, text); });
    }
  }

  // True when `id` is still in its handshake: the text waits for the open
  // (bounded as a send queue is; past it, the connection is closed once open).
  bool holdUntilOpen(ConnId id, const std::string& text) {
    auto it = links_.find(id);
    if (it == links_.end() || it->second.open) return false;
    Link& link = it->second;
    if (link.closeWhenOpen) return true;
    if (link.sendWhenOpenBytes > 0 && link.sendWhenOpenBytes + text.size() > settings_.sendQueueBytes) {
      Log("connection #" + std::to_string(id) + " of " + link.identity + " closed (" +
          std::to_string(kCloseTryAgainLater) + "): send queue full before the handshake ended");
      link.sendWhenOpen.clear();
      link.sendWhenOpenBytes = 0;
      link.closeWhenOpen = std::make_pair(kCloseTryAgainLater, std::string("send queue full"));
      return true;
    }
    link.sendWhenOpenBytes += text.size();
    link.sendWhenOpen.push_back(text);
    return true;
  }

  // The open connection behind `id`, unless it is being dropped.
  ConnectionPtr sendable(ConnId id) {
    auto it = links_.find(id);
    if (it == links_.end() || it->second.dropping) return nullptr;
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(it->second.hdl, ec);
    return ec ? nullptr : con;
  }

  // A text frame ready to write: the server does not mask or compress, so
  // one prepared frame serves every connection.
  MessagePtr prepare(const ConnectionPtr& con, const std::string& text) {
    namespace frame = websocketpp::frame;
    MessagePtr msg = con->get_message(frame::opcode::text, 0);
    msg->set_payload(text);
    msg->set_header(frame::prepare_header(frame::basic_header(frame::opcode::text, text.size(), true, false),
                                          frame::extended_header(text.size())));
    msg->set_prepared(true);
    return msg;
  }

  // Queues `msg` unless the connection's queue would grow past the limit; a
  // single message always fits an empty queue.
  void enqueue(ConnId id, const ConnectionPtr& con, const MessagePtr& msg) {
    const size_t queued = con->get_buffered_amount();
    if (queued > 0 && queued + msg->get_payload().size() > settings_.sendQueueBytes) {
      return overflow(id, queued);
    }
    con->send(msg);
  }

  // The client does not read what it is sent.
  void overflow(ConnId id, size_t queued) {
    Link& link = links_[id];
    Log("connection #" + std::to_string(id) + " of " + link.identity + " closed (" +
        std::to_string(kCloseTryAgainLater) + "): send queue full, " + std::to_string(queued) +
        " bytes queued (limit " + std::to_string(settings_.sendQueueBytes) + ")");
    closeAndDrop(link, kCloseTryAgainLater, "send queue full");
  }

  // Closes, and drops the connection for good when the close has not
  // completed after a short grace, so that whatever is queued for it is freed.
  void closeAndDrop(Link& link, int code, const char* reason) {
    link.dropping = true;
    std::error_code ec;
    server_.close(link.hdl, static_cast<websocketpp::close::status::value>(code), reason, ec);
    auto timer = std::make_shared<asio::steady_timer>(io_, kDropGrace);
    timer->async_wait([this, timer, h = link.hdl](std::error_code cancelled) {
      if (!cancelled) drop(h);
    });
  }

  // Ends the connection now, as if its socket had closed: pending writes are
  // abandoned and the close handler runs.
  void drop(Hdl h) {
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(h, ec);
    if (ec) return;
    con->get_raw_socket().close(ec);
    con->terminate(std::error_code());
  }

  // Runs `task` with the hub of shard `home`, on its thread.
  void toHub(size_t home, std::function<void(SignalHub&)> task) {
    if (!directory_) return;
    directory_->onHub(home, settings_.shardIndex,
                      [task = std::move(task)](SignalHub& hub) { guarded([&] { task(hub); }); });
  }

  template <typename F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      Log(std::string("error while handling a connection: ") + e.what());
    }
  }

  asio::io_context& io_;
  ListenerSettings settings_;
  Server server_;
  const ShardDirectory* directory_ = nullptr;
  SignalHub* hub_ = nullptr;
  ConnId lastId_ = 0;
  ConnectionLimits& limits_;
  bool accepting_ = true;
  std::map<ConnId, Link> links_;
  std::map<Hdl, ConnId, std::owner_less<Hdl>> ids_;
  std::map<Hdl, Admission, std::owner_less<Hdl>> admissions_;
};

template <>
const char* WsListener<websocketpp::config::asio>::scheme() const { return "ws"; }
template <>
const char* WsListener<websocketpp::config::asio_tls>::scheme() const { return "wss"; }

}  // namespace

std::unique_ptr<IWsListener> CreateWsListener(asio::io_context& io, const ListenerSettings& settings,
                                              std::string* error) {
  if (settings.tlsCertFile.empty() && settings.tlsKeyFile.empty()) {
    return std::make_unique<WsListener<websocketpp::config::asio>>(io, settings);
  }
  std::shared_ptr<asio::ssl::context> context = MakeTlsServerContext(settings.tlsCertFile, settings.tlsKeyFile, error);
  if (!context) return nullptr;
  auto listener = std::make_unique<WsListener<websocketpp::config::asio_tls>>(io, settings);
  listener->server().set_tls_init_handler([context](websocketpp::connection_hdl) { return context; });
  return listener;
}

}  // namespace orvan::internal
