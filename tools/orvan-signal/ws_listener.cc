#include "ws_listener.h"

#include <iostream>
#include <map>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace orvan::internal {
namespace {

constexpr const char* kSignalingPath = "/ws/signaling";
constexpr int kListenBacklog = 4096;
constexpr size_t kMaxCloseReasonBytes = 120;

bool IsSignalingResource(const std::string& resource) {
  std::string path = resource.substr(0, resource.find('?'));
  return path == kSignalingPath;
}

template <typename Config>
class WsListener final : public IWsListener {
 public:
  using Server = websocketpp::server<Config>;
  using Hdl = websocketpp::connection_hdl;

  WsListener(asio::io_context& io, const ListenerSettings& settings) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&io);
    server_.set_reuse_addr(true);
    server_.set_listen_backlog(kListenBacklog);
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
    server_.set_message_handler(
        [this](Hdl h, typename Server::message_ptr msg) { onMessage(h, msg); });
  }

  ~WsListener() override { stopAccepting(); }

  Server& server() { return server_; }

  void attach(SignalHub* hub) override { hub_ = hub; }

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error) override {
    std::error_code ec;
    server_.listen(at, ec);
    if (!ec) server_.start_accept(ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    std::error_code local;
    port_ = server_.get_local_endpoint(local).port();
    return true;
  }

  uint16_t port() const override { return port_; }

  void stopAccepting() override {
    std::error_code ec;
    if (server_.is_listening()) server_.stop_listening(ec);
  }

  const char* scheme() const override;

  void sendText(ConnId id, const std::string& text) override {
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    std::error_code ec;
    server_.send(it->second, text, websocketpp::frame::opcode::text, ec);
  }

  void closeConnection(ConnId id, int code, const std::string& reason) override {
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    std::error_code ec;
    server_.close(it->second, static_cast<websocketpp::close::status::value>(code),
                  reason.substr(0, kMaxCloseReasonBytes), ec);
  }

 private:
  bool validate(Hdl h) {
    std::error_code ec;
    auto con = server_.get_con_from_hdl(h, ec);
    if (ec) return false;
    if (!IsSignalingResource(con->get_resource())) {
      con->set_status(websocketpp::http::status_code::not_found);
      return false;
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

  void onOpen(Hdl h) {
    std::error_code ec;
    auto con = server_.get_con_from_hdl(h, ec);
    if (ec || !hub_) return;
    ConnId id = ++lastId_;
    handles_[id] = h;
    ids_[h] = id;
    guarded([&] { hub_->onOpen(id, con->get_request_header("Authorization")); });
  }

  void onGone(Hdl h) {
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    ConnId id = it->second;
    ids_.erase(it);
    handles_.erase(id);
    guarded([&] { hub_->onClosed(id); });
  }

  void onMessage(Hdl h, typename Server::message_ptr msg) {
    auto it = ids_.find(h);
    if (it == ids_.end()) return;
    ConnId id = it->second;
    if (msg->get_opcode() != websocketpp::frame::opcode::text) {
      closeConnection(id, kCloseUnsupportedData, "binary frames are not supported");
      return;
    }
    guarded([&] { hub_->onText(id, msg->get_payload()); });
  }

  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      std::cerr << "orvan-signal: error while handling a connection: " << e.what() << '\n';
    }
  }

  Server server_;
  SignalHub* hub_ = nullptr;
  uint16_t port_ = 0;
  ConnId lastId_ = 0;
  std::map<ConnId, Hdl> handles_;
  std::map<Hdl, ConnId, std::owner_less<Hdl>> ids_;
};

template <>
const char* WsListener<websocketpp::config::asio>::scheme() const { return "ws"; }
template <>
const char* WsListener<websocketpp::config::asio_tls>::scheme() const { return "wss"; }

std::shared_ptr<asio::ssl::context> MakeTlsContext(const ListenerSettings& settings,
                                                   std::string* error) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  if (!ec) context->use_certificate_chain_file(settings.tlsCertFile, ec);
  if (ec) {
    *error = "cannot use TLS certificate " + settings.tlsCertFile + ": " + ec.message();
    return nullptr;
  }
  context->use_private_key_file(settings.tlsKeyFile, asio::ssl::context::pem, ec);
  if (ec) {
    *error = "cannot use TLS key " + settings.tlsKeyFile + ": " + ec.message();
    return nullptr;
  }
  return context;
}

}  // namespace

std::unique_ptr<IWsListener> CreateWsListener(asio::io_context& io, const ListenerSettings& settings,
                                              std::string* error) {
  if (settings.tlsCertFile.empty() && settings.tlsKeyFile.empty()) {
    return std::make_unique<WsListener<websocketpp::config::asio>>(io, settings);
  }
  std::shared_ptr<asio::ssl::context> context = MakeTlsContext(settings, error);
  if (!context) return nullptr;
  auto listener = std::make_unique<WsListener<websocketpp::config::asio_tls>>(io, settings);
  listener->server().set_tls_init_handler([context](websocketpp::connection_hdl) { return context; });
  return listener;
}

}  // namespace orvan::internal
