// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "signaling/ws_transport.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <asio/ssl/host_name_verification.hpp>

namespace orvan::internal {
namespace {

constexpr char kTlsScheme[] = "wss://";

// The part of a transport that depends on the endpoint type (plain or TLS).
class Link {
 public:
  virtual ~Link() = default;
  // Runs the event loop until stop(); on the I/O thread.
  virtual void run() = 0;
  virtual void stop() = 0;
  virtual int send(const std::string& text) = 0;
  // Starts the closing handshake on the I/O thread.
  virtual void close(int code) = 0;
};

}  // namespace

struct WsTransport::State {
  explicit State(WsTransportHandlers h) : handlers(std::move(h)) {}

  void log(WsLogLevel level, const std::string& line) const {
    if (handlers.log) handlers.log(level, line);
  }

  template <typename Config>
  class EndpointLink;

  // Makes the link and starts its connection; throws on library exceptions.
  int start(const std::string& url, const std::string& token, const WsTlsOptions& tls);
  // Stops the link and joins its thread; the caller holds lifecycleLock.
  void teardown();

  const WsTransportHandlers handlers;
  std::atomic<bool> open{false};
  // closeAndDisconnect() is under way: its own close is not reported.
  std::atomic<bool> closing{false};
  std::unique_ptr<Link> link;  // the endpoint; guarded by transportLock
  std::thread ioThread;
  std::mutex transportLock;
  // Serialises connect and disconnect: a reconnect on the client's worker may
  // meet a connect or disconnect from an owner thread, and two of them at once
  // would join one thread twice or replace a link whose thread still runs.
  std::mutex lifecycleLock;
};

template <typename Config>
class WsTransport::State::EndpointLink : public Link {
 public:
  using Client = websocketpp::client<Config>;

  explicit EndpointLink(State& owner) : owner_(owner) {
    endpoint_.clear_access_channels(websocketpp::log::alevel::all);
    endpoint_.clear_error_channels(websocketpp::log::elevel::all);
    endpoint_.init_asio();
    endpoint_.set_open_handler([this](websocketpp::connection_hdl) { onOpen(); });
    endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) { onClose(hdl); });
    endpoint_.set_fail_handler([this](websocketpp::connection_hdl hdl) { onFail(hdl); });
    endpoint_.set_message_handler(
        [this](websocketpp::connection_hdl, typename Client::message_ptr msg) {
          if (owner_.handlers.onMessage) owner_.handlers.onMessage(msg->get_payload());
        });
  }

  Client& endpoint() { return endpoint_; }

  // Returns the connection, or null after logging the library's error.
  typename Client::connection_ptr makeConnection(const std::string& url) {
    websocketpp::lib::error_code ec;
    auto con = endpoint_.get_connection(url, ec);
    if (ec) {
      owner_.log(WsLogLevel::kError, "WebSocket get_connection error: " + ec.message());
      return nullptr;
    }
    connection_ = con->get_handle();
    return con;
  }

  void run() override { endpoint_.run(); }
  void stop() override { endpoint_.stop(); }

  // websocketpp's connection state is only safe on the I/O thread (a close
  // frame being processed there races with a send from elsewhere), so the
  // frame is handed to that thread. The endpoint is stopped and its thread
  // joined before this link goes away, so a queued send never outlives it.
  int send(const std::string& text) override {
    websocketpp::connection_hdl connection = connection_;
    endpoint_.get_io_service().post([this, connection, text] {
      websocketpp::lib::error_code ec;
      endpoint_.send(connection, text, websocketpp::frame::opcode::text, ec);
      if (ec) owner_.log(WsLogLevel::kWarning, "WebSocket send error: " + ec.message());
    });
    return 0;
  }

  void close(int code) override {
    websocketpp::connection_hdl connection = connection_;
    endpoint_.get_io_service().post([this, connection, code] {
      websocketpp::lib::error_code ec;
      endpoint_.close(connection, static_cast<websocketpp::close::status::value>(code), "", ec);
    });
  }

 private:
  void onOpen() {
    owner_.log(WsLogLevel::kInfo, "WebSocket connection opened");
    owner_.open.store(true);
    if (owner_.handlers.onOpen) owner_.handlers.onOpen();
  }

  void onClose(websocketpp::connection_hdl hdl) {
    int code = 0;
    std::string reason;
    try {
      auto con = endpoint_.get_con_from_hdl(hdl);
      code = static_cast<uint16_t>(con->get_remote_close_code());
      reason = con->get_remote_close_reason();
    } catch (const std::exception& e) {
      owner_.log(WsLogLevel::kWarning,
                 std::string("WebSocket close handler could not read close code: ") + e.what());
      code = 0;
      reason.clear();
    }
    owner_.log(WsLogLevel::kInfo, "WebSocket connection closed code=" + std::to_string(code) +
                                      " reason=" + reason);
    if (owner_.open.exchange(false) && owner_.handlers.onClose && !owner_.closing.load())
      owner_.handlers.onClose(code, reason);
  }

  void onFail(websocketpp::connection_hdl hdl) {
    owner_.log(WsLogLevel::kError, "WebSocket connection failed");
    int status = 0;
    std::string cause;
    try {
      auto con = endpoint_.get_con_from_hdl(hdl);
      cause = con->get_ec().message();
      status = static_cast<int>(con->get_response_code());
      owner_.log(WsLogLevel::kWarning, "WebSocket failure cause: " + cause);
    } catch (const std::exception&) {
    }
    owner_.open.store(false);
    if (owner_.handlers.onFail) {
      owner_.handlers.onFail(status, cause);
      return;
    }
    if (owner_.handlers.onClose) owner_.handlers.onClose(0, "connection failed");
  }

  State& owner_;
  Client endpoint_;
  websocketpp::connection_hdl connection_;
};

int WsTransport::State::start(const std::string& url, const std::string& token,
                              const WsTlsOptions& tls) {
  auto prepare = [&](auto& linkImpl) -> int {
    auto con = linkImpl.makeConnection(url);
    if (!con) return -1;
    if (tls.maxMessageBytes > 0) con->set_max_message_size(tls.maxMessageBytes);
    if (!token.empty()) {
      con->append_header("Authorization", "Bearer " + token);
      log(WsLogLevel::kInfo,
          "WebSocket auth header set (token length: " + std::to_string(token.size()) + ")");
    }
    linkImpl.endpoint().connect(con);
    return 0;
  };

  if (url.compare(0, sizeof(kTlsScheme) - 1, kTlsScheme) == 0) {
    // Built here, not in the handshake, so a bad CA file fails connect() itself.
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    if (!tls.caFile.empty()) context->load_verify_file(tls.caFile);
    context->set_verify_mode(asio::ssl::verify_peer);
    context->set_verify_callback(asio::ssl::host_name_verification(websocketpp::uri(url).get_host()));

    auto tlsLink = std::make_unique<EndpointLink<websocketpp::config::asio_tls_client>>(*this);
    tlsLink->endpoint().set_tls_init_handler(
        [context](websocketpp::connection_hdl) { return context; });
    if (prepare(*tlsLink) != 0) return -1;
    link = std::move(tlsLink);
  } else {
    auto plainLink = std::make_unique<EndpointLink<websocketpp::config::asio_client>>(*this);
    if (prepare(*plainLink) != 0) return -1;
    link = std::move(plainLink);
  }

  Link* running = link.get();
  ioThread = std::thread([this, running] {
    try {
      running->run();
    } catch (const std::exception& e) {
      log(WsLogLevel::kError, std::string("WebSocket io thread exception: ") + e.what());
    }
    log(WsLogLevel::kInfo, "WebSocket io thread exited");
  });
  return 0;
}

WsTransport::WsTransport(WsTransportHandlers handlers)
    : state_(std::make_unique<State>(std::move(handlers))) {}

WsTransport::~WsTransport() { disconnect(); }

int WsTransport::connect(const std::string& url, const std::string& token,
                         const WsTlsOptions& tls) {
  state_->log(WsLogLevel::kInfo, "WebSocket connecting to: " + url);
  std::string failure;
  {
    std::lock_guard<std::mutex> lifecycle(state_->lifecycleLock);
    state_->teardown();
    std::lock_guard<std::mutex> lock(state_->transportLock);
    try {
      return state_->start(url, token, tls);
    } catch (const std::exception& e) {
      state_->link.reset();
      failure = e.what();
    }
  }
  // Reported with no lock held: the handler may send or connect again.
  state_->log(WsLogLevel::kError, "WebSocket connect exception: " + failure);
  if (state_->handlers.onError) state_->handlers.onError(-1, "Connect failed: " + failure);
  return -1;
}

void WsTransport::disconnect() {
  std::lock_guard<std::mutex> lifecycle(state_->lifecycleLock);
  state_->teardown();
}

void WsTransport::State::teardown() {
  State& s = *this;
  s.open.store(false);
  {
    std::lock_guard<std::mutex> lock(s.transportLock);
    try {
      if (s.link) s.link->stop();
    } catch (const std::exception& e) {
      s.log(WsLogLevel::kWarning, std::string("WebSocket disconnect exception: ") + e.what());
    }
  }
  if (s.ioThread.joinable()) s.ioThread.join();
  std::lock_guard<std::mutex> lock(s.transportLock);
  s.open.store(false);
  s.link.reset();
}

int WsTransport::send(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->transportLock);
  if (!state_->open.load() || !state_->link) return -1;
  try {
    return state_->link->send(text);
  } catch (const std::exception& e) {
    state_->log(WsLogLevel::kError, std::string("WebSocket send exception: ") + e.what());
    return -1;
  }
}

void WsTransport::closeAndDisconnect(int code, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lifecycle(state_->lifecycleLock);
  state_->closing.store(true);
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(state_->transportLock);
    if (state_->open.load() && state_->link) {
      try {
        state_->link->close(code);
        started = true;
      } catch (const std::exception& e) {
        state_->log(WsLogLevel::kWarning, std::string("WebSocket close exception: ") + e.what());
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (started && state_->open.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state_->teardown();
  state_->closing.store(false);
}

bool WsTransport::isOpen() const { return state_->open.load(); }

}  // namespace orvan::internal
