#include "account_front.h"

#include <algorithm>
#include <map>

#include <asio/steady_timer.hpp>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "connection_limits.h"
#include "tls_server_context.h"

namespace orvan::internal {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAcceptRetry{200};
// A channel closed by the server has this long to answer the close frame.
constexpr std::chrono::milliseconds kCloseGrace{3000};
// Time to answer a request once read, and for the client to read the answer.
constexpr std::chrono::milliseconds kAnswerTimeout{30000};

template <typename Config>
class AccountFront final : public IAccountFront {
 public:
  using Server = websocketpp::server<Config>;
  using Hdl = websocketpp::connection_hdl;
  using ConnectionPtr = typename Server::connection_ptr;
  using MessagePtr = typename Server::message_ptr;

  AccountFront(asio::io_context& io, AccountFrontSettings settings)
      : io_(io),
        settings_(std::move(settings)),
        acceptor_(io),
        acceptRetry_(io),
        perAddress_(0, static_cast<int>(settings_.maxConnectionsPerAddress)) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&io);
    server_.set_max_message_size(settings_.maxFrameBytes);
    // The cover route's limit; every other route's is checked once read.
    server_.set_max_http_body_size(std::max(settings_.maxBodyBytes, kCoverBodyBytes));
    server_.set_open_handshake_timeout(settings_.requestTimeout.count());
    server_.set_http_handler([this](Hdl h) { onHttp(h); });
    server_.set_validate_handler([this](Hdl h) { return validate(h); });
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

  ~AccountFront() override { stop(); }

  Server& server() { return server_; }

  void attach(AccountApi* api, LiveHub* hub) override {
    api_ = api;
    hub_ = hub;
  }

  bool listen(const asio::ip::tcp::endpoint& at, std::string* error) override {
    std::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    accept();
    return true;
  }

  uint16_t port() const override { return port_; }
  const char* scheme() const override;
  size_t connectionCount() const override { return conns_.size(); }

  void stop() override {
    std::error_code ec;
    acceptRetry_.cancel();
    acceptor_.close(ec);
  }

  void sendText(LiveConnId id, const std::string& text) override {
    ConnectionPtr con = liveConnection(id);
    if (!con) return;
    if (con->get_buffered_amount() + text.size() > settings_.sendQueueBytes) {
      log("live #" + std::to_string(id) + " closed: it does not read what it is sent");
      closeConnection(id, kLiveClosePolicy, "send queue full");
      return;
    }
    con->send(text, websocketpp::frame::opcode::text);
  }

  void closeConnection(LiveConnId id, int code, const std::string& reason) override {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    Conn* conn = find(it->second);
    if (!conn || conn->closing) return;
    conn->closing = true;
    conn->deadline = Clock::now() + kCloseGrace;
    std::error_code ec;
    server_.close(it->second, static_cast<websocketpp::close::status::value>(code), reason, ec);
  }

  void sweep() override {
    const Clock::time_point now = Clock::now();
    std::vector<Hdl> overdue;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->first.expired()) {
        // Ended without a termination call (should not happen; kept as a backstop).
        release(it->second);
        it = conns_.erase(it);
        continue;
      }
      const Conn& conn = it->second;
      if (now >= conn.deadline || (conn.live != 0 && !conn.closing && now - conn.lastHeard >= settings_.idleTimeout)) {
        overdue.push_back(it->first);
      }
      ++it;
    }
    for (const Hdl& h : overdue) {
      Conn* conn = find(h);
      if (!conn) continue;
      if (conn->live != 0 && !conn->closing && now < conn->deadline) {
        log("live #" + std::to_string(conn->live) + " closed: silent for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - conn->lastHeard).count()) + " s");
        closeConnection(conn->live, 1001, "idle");
      } else {
        drop(h);
      }
    }
  }

 private:
  struct Conn {
    std::string address;
    Clock::time_point deadline;  // request (or hello) due; for a live channel: Clock::time_point::max()
    Clock::time_point lastHeard;
    LiveConnId live = 0;
    int64_t userId = 0;
    int64_t sessionId = 0;
    bool closing = false;
  };

  void log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
  }

  Conn* find(const Hdl& h) {
    auto it = conns_.find(h);
    return it == conns_.end() ? nullptr : &it->second;
  }

  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                               ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
        if (exhausted && !acceptPaused_) log("accepting paused: " + ec.message());
        acceptPaused_ = exhausted;
        acceptRetry_.expires_after(exhausted ? kAcceptRetry : std::chrono::milliseconds(0));
        acceptRetry_.async_wait([this](std::error_code cancelled) {
          if (!cancelled) accept();
        });
        return;
      }
      if (acceptPaused_) log("accepting again");
      acceptPaused_ = false;
      admit(std::move(socket));
      accept();
    });
  }

  void admit(asio::ip::tcp::socket socket) {
    std::error_code ec;
    const std::string address = socket.remote_endpoint(ec).address().to_string();
    if (ec) return;
    if (conns_.size() >= settings_.maxConnections) {
      if (refusals_++ % 1000 == 0) log("connection from " + address + " refused: " +
                                       std::to_string(settings_.maxConnections) + " open already");
      return;
    }
    if (perAddress_.admit("", address) != ConnectionLimits::Verdict::kAdmitted) {
      if (refusals_++ % 1000 == 0) log("connection from " + address + " refused: " +
                                       std::to_string(settings_.maxConnectionsPerAddress) + " open from it already");
      return;
    }
    // Answers and live messages are small and go out whole at once.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    ConnectionPtr con = server_.get_connection();
    if (con) con->get_raw_socket().assign(socket.local_endpoint(ec).protocol(), socket.release(), ec);
    if (!con || ec) {
      perAddress_.release("", address);
      return;
    }
    Conn& conn = conns_[con->get_handle()];
    conn.address = address;
    conn.deadline = Clock::now() + settings_.requestTimeout;
    // Called once the connection has ended, whatever its kind: an answered HTTP
    // request has neither a close nor a fail handler call.
    con->set_termination_handler([this](ConnectionPtr ended) { onGone(ended->get_handle()); });
    con->start();
  }

  void release(const Conn& conn) {
    perAddress_.release("", conn.address);
    if (conn.live != 0) {
      live_.erase(conn.live);
      if (hub_) guarded("closing a live channel", [&] { hub_->onClosed(conn.live); });
    }
  }

  void onGone(Hdl h) {
    auto it = conns_.find(h);
    if (it == conns_.end()) return;
    const Conn conn = it->second;
    conns_.erase(it);
    release(conn);
  }

  void drop(const Hdl& h) {
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(h, ec);
    if (ec) {
      auto it = conns_.find(h);
      if (it != conns_.end()) {
        release(it->second);
        conns_.erase(it);
      }
      return;
    }
    con->get_raw_socket().close(ec);
    con->terminate(std::error_code());
    onGone(h);
  }

  void heard(const Hdl& h) {
    if (Conn* conn = find(h)) conn->lastHeard = Clock::now();
  }

  // A failure of the database (disk full, I/O error) fails one request or
  // channel, never the server: websocketpp does not catch for its handlers.
  template <typename F>
  void guarded(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log(std::string("error ") + what + ": " + e.what());
    }
  }

  static std::string PathOf(const std::string& resource) { return resource.substr(0, resource.find('?')); }

  void onHttp(Hdl h) {
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(h, ec);
    if (ec) return;
    const auto& in = con->get_request();
    HttpRequest request;
    request.method = in.get_method();
    request.target = con->get_resource();
    request.path = PathOf(request.target);
    if (request.path.size() < request.target.size()) request.query = request.target.substr(request.path.size() + 1);
    for (const auto& [name, value] : in.get_headers()) request.headers.emplace_back(name, value);
    request.body = in.get_body();
    if (Conn* conn = find(h)) request.remoteAddress = conn->address;
    HttpResponse response;
    if (request.path == "/healthz") {
      response = request.method == "GET" ? HttpResponse::Text(200, "ok\n") : HttpResponse::Text(405, "GET only\n");
      if (response.status == 405) response.headers.emplace_back("Allow", "GET");
    } else if (request.path == kLivePath) {
      response = HttpResponse::Json(400, {{"message", "vexi_bad_request"}});
    } else if (request.body.size() > settings_.maxBodyBytes && request.path != kCoverUploadPath) {
      response = HttpResponse::Json(413, {{"message", "vexi_bad_request"}});
    } else if (api_) {
      // Answered now or later (password work runs off this thread); the
      // request deadline still holds while it waits.
      con->defer_http_response();
      // The request is in: from here the deadline is the server's time to answer
      // (a queued password check) and the client's to take the answer in.
      if (Conn* conn = find(h)) conn->deadline = Clock::now() + kAnswerTimeout;
      auto reply = [this, con, method = request.method, path = request.path,
                    address = request.remoteAddress](HttpResponse answer) {
        if (settings_.logRequests) log(address + " " + method + " " + path + " " + std::to_string(answer.status));
        try {
          answerWith(con, answer);
          std::error_code ec;
          con->send_http_response(ec);
        } catch (const std::exception&) {
          // The connection ended (deadline) or was answered already.
        }
      };
      try {
        api_->handle(request, reply);
      } catch (const std::exception& e) {
        log(std::string("error answering ") + request.method + " " + request.path + ": " + e.what());
        reply(HttpResponse::Json(500, {{"message", "vexi_internal"}}));
      }
      return;
    } else {
      response = HttpResponse::Json(503, {{"message", "vexi_busy"}});
    }
    if (settings_.logRequests) {
      log(request.remoteAddress + " " + request.method + " " + request.path + " " + std::to_string(response.status));
    }
    answerWith(con, response);
  }

  static void answerWith(const ConnectionPtr& con, const HttpResponse& response) {
    con->set_status(static_cast<websocketpp::http::status_code::value>(response.status));
    con->replace_header("Content-Type", response.contentType);
    con->replace_header("Cache-Control", "no-store");
    for (const auto& [name, value] : response.headers) con->replace_header(name, value);
    con->set_body(response.bodyText());
  }

  bool validate(Hdl h) {
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(h, ec);
    Conn* conn = find(h);
    if (ec || !conn) return false;
    if (PathOf(con->get_resource()) != kLivePath) {
      con->set_status(websocketpp::http::status_code::not_found);
      con->set_body("{\"message\":\"vexi_not_found\"}");
      return false;
    }
    std::optional<SessionRecord> session;
    bool answered = false;
    guarded("checking a live channel's token", [&] {
      if (api_) session = api_->authenticate(con->get_request_header("Authorization"));
      answered = true;
    });
    if (!answered) {
      con->set_status(websocketpp::http::status_code::service_unavailable);
      con->set_body("{\"message\":\"vexi_busy\"}");
      return false;
    }
    if (!session) {
      con->set_status(websocketpp::http::status_code::unauthorized);
      con->set_body("{\"message\":\"vexi_token_invalid\"}");
      return false;
    }
    if (hub_ && hub_->connectionsOf(session->userId) >= settings_.maxLivePerAccount) {
      log("live channel of account #" + std::to_string(session->userId) + " refused: " +
          std::to_string(settings_.maxLivePerAccount) + " open already");
      con->set_status(websocketpp::http::status_code::too_many_requests);
      con->set_body("{\"message\":\"vexi_too_many_requests\"}");
      return false;
    }
    conn->userId = session->userId;
    conn->sessionId = session->id;
    return true;
  }

  void onOpen(Hdl h) {
    Conn* conn = find(h);
    if (!conn || !hub_) return;
    conn->live = ++lastLive_;
    conn->lastHeard = Clock::now();
    // The hub closes a channel that says no hello in time; past that the idle rule holds.
    conn->deadline = Clock::time_point::max();
    live_[conn->live] = h;
    guarded("opening a live channel", [&] { hub_->onOpen(conn->live, conn->userId, conn->sessionId); });
  }

  void onMessage(Hdl h, MessagePtr msg) {
    Conn* conn = find(h);
    if (!conn || conn->live == 0 || conn->closing || !hub_) return;
    conn->lastHeard = Clock::now();
    try {
      hub_->onText(conn->live, msg->get_payload());
    } catch (const std::exception& e) {
      log("error handling live #" + std::to_string(conn->live) + ": " + e.what());
    }
  }

  ConnectionPtr liveConnection(LiveConnId id) {
    auto it = live_.find(id);
    if (it == live_.end()) return nullptr;
    Conn* conn = find(it->second);
    if (!conn || conn->closing) return nullptr;
    std::error_code ec;
    ConnectionPtr con = server_.get_con_from_hdl(it->second, ec);
    return ec ? nullptr : con;
  }

  asio::io_context& io_;
  AccountFrontSettings settings_;
  Server server_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  bool acceptPaused_ = false;
  uint16_t port_ = 0;
  size_t refusals_ = 0;
  ConnectionLimits perAddress_;
  AccountApi* api_ = nullptr;
  LiveHub* hub_ = nullptr;
  LiveConnId lastLive_ = 0;
  std::map<Hdl, Conn, std::owner_less<Hdl>> conns_;
  std::map<LiveConnId, Hdl> live_;
};

template <>
const char* AccountFront<websocketpp::config::asio>::scheme() const { return "http"; }
template <>
const char* AccountFront<websocketpp::config::asio_tls>::scheme() const { return "https"; }

}  // namespace

std::unique_ptr<IAccountFront> CreateAccountFront(asio::io_context& io, AccountFrontSettings settings,
                                                  std::string* error) {
  if (settings.tlsCertFile.empty() && settings.tlsKeyFile.empty()) {
    return std::make_unique<AccountFront<websocketpp::config::asio>>(io, std::move(settings));
  }
  std::shared_ptr<asio::ssl::context> context = MakeTlsServerContext(settings.tlsCertFile, settings.tlsKeyFile, error);
  if (!context) return nullptr;
  auto front = std::make_unique<AccountFront<websocketpp::config::asio_tls>>(io, std::move(settings));
  front->server().set_tls_init_handler([context](websocketpp::connection_hdl) { return context; });
  return front;
}

}  // namespace orvan::internal
