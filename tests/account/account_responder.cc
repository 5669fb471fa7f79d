// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "account_responder.h"

#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "http_server.h"

namespace kestov::test {

struct AccountResponder::State {
  asio::io_context io;
  std::unique_ptr<orvan::internal::HttpServer> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, Script>> scripts;  // key "METHOD path"
  std::vector<RecordedRequest> requests;
};

AccountResponder::AccountResponder(const std::string& certFile, const std::string& keyFile)
    : state_(std::make_unique<State>()) {
  orvan::internal::HttpServerSettings settings;
  settings.logName = "account-responder";
  settings.tlsCertFile = certFile;
  settings.tlsKeyFile = keyFile;
  settings.maxBodyBytes = 16 << 20;
  State* s = state_.get();
  state_->server = std::make_unique<orvan::internal::HttpServer>(
      state_->io, settings, [s](const orvan::internal::HttpRequest& request) {
        RecordedRequest recorded{request.method, request.path, request.header("Authorization"), request.body};
        Script script;
        {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->requests.push_back(recorded);
          for (auto& [key, candidate] : s->scripts)
            if (key == request.method + " " + request.path) script = candidate;
        }
        ScriptedAnswer answer = script ? script(recorded) : ScriptedAnswer{404, R"({"message":"vexi_not_found"})"};
        orvan::internal::HttpResponse response;
        response.status = answer.status;
        response.body = answer.body;
        return response;
      });
  std::string error;
  state_->server->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), &error);
  state_->thread = std::thread([s] { s->io.run(); });
}

AccountResponder::~AccountResponder() {
  state_->io.stop();
  state_->thread.join();
  state_->server.reset();
}

std::string AccountResponder::baseUrl() const {
  return std::string(state_->server->scheme()) + "://127.0.0.1:" + std::to_string(state_->server->port());
}

void AccountResponder::on(const std::string& method, const std::string& path, Script script) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripts.emplace_back(method + " " + path, std::move(script));
}

void AccountResponder::onJson(const std::string& method, const std::string& path, int status,
                              const std::string& body) {
  on(method, path, [status, body](const RecordedRequest&) { return ScriptedAnswer{status, body}; });
}

std::vector<RecordedRequest> AccountResponder::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

size_t AccountResponder::count(const std::string& method, const std::string& path) const {
  size_t n = 0;
  for (const auto& r : requests()) n += r.method == method && r.path == path;
  return n;
}

// What the tests ask of the live responder, whatever its transport.
struct LiveResponder::State {
  virtual ~State() = default;
  virtual void send(websocketpp::connection_hdl hdl, const std::string& text) = 0;
  virtual void close(websocketpp::connection_hdl hdl, int code) = 0;

  std::thread thread;
  uint16_t port = 0;
  bool tls = false;
  mutable std::mutex mutex;
  std::set<std::string> tokens;
  std::vector<std::string> authorizations;
  std::vector<std::string> received;
  std::vector<websocketpp::connection_hdl> open;
  int opened = 0;
  std::vector<std::pair<std::string, ScriptedAnswer>> http;  // key "METHOD path"
  std::vector<std::string> httpRequests;
  std::vector<int> closeCodes;
};

namespace {

template <typename Config>
struct LiveServer : LiveResponder::State {
  using Server = websocketpp::server<Config>;

  LiveServer() {
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.set_validate_handler([this](websocketpp::connection_hdl hdl) {
      auto con = server.get_con_from_hdl(hdl);
      const std::string authorization = con->get_request_header("Authorization");
      std::lock_guard<std::mutex> lock(mutex);
      authorizations.push_back(authorization);
      const bool ok = authorization.rfind("Bearer ", 0) == 0 && tokens.count(authorization.substr(7));
      if (!ok) con->set_status(websocketpp::http::status_code::unauthorized);
      return ok;
    });
    server.set_http_handler([this](websocketpp::connection_hdl hdl) {
      auto con = server.get_con_from_hdl(hdl);
      const std::string key = con->get_request().get_method() + " " + con->get_resource();
      ScriptedAnswer answer{404, R"({"message":"vexi_not_found"})"};
      {
        std::lock_guard<std::mutex> lock(mutex);
        httpRequests.push_back(key);
        for (auto& [k, a] : http)
          if (k == key) answer = a;
      }
      con->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
      con->set_body(answer.body);
    });
    server.set_open_handler([this](websocketpp::connection_hdl hdl) {
      std::lock_guard<std::mutex> lock(mutex);
      open.push_back(hdl);
      ++opened;
    });
    server.set_close_handler([this](websocketpp::connection_hdl hdl) {
      auto con = server.get_con_from_hdl(hdl);
      std::lock_guard<std::mutex> lock(mutex);
      closeCodes.push_back(con->get_remote_close_code());
      for (auto it = open.begin(); it != open.end(); ++it)
        if (!it->owner_before(hdl) && !hdl.owner_before(*it)) {
          open.erase(it);
          break;
        }
    });
    server.set_message_handler([this](websocketpp::connection_hdl, typename Server::message_ptr message) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(message->get_payload());
    });
  }

  void start() {
    server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    websocketpp::lib::error_code ec;
    port = server.get_local_endpoint(ec).port();
    server.start_accept();
    thread = std::thread([this] { server.run(); });
  }

  ~LiveServer() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }

  void send(websocketpp::connection_hdl hdl, const std::string& text) override {
    server.get_io_service().post([this, hdl, text] {
      websocketpp::lib::error_code ec;
      server.send(hdl, text, websocketpp::frame::opcode::text, ec);
    });
  }

  void close(websocketpp::connection_hdl hdl, int code) override {
    server.get_io_service().post([this, hdl, code] {
      websocketpp::lib::error_code ec;
      server.close(hdl, static_cast<websocketpp::close::status::value>(code), "", ec);
    });
  }

  Server server;
};

}  // namespace

LiveResponder::LiveResponder(const std::string& certFile, const std::string& keyFile) {
  if (!certFile.empty() && !keyFile.empty()) {
    auto server = std::make_unique<LiveServer<websocketpp::config::asio_tls>>();
    server->server.set_tls_init_handler([certFile, keyFile](websocketpp::connection_hdl) {
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      context->use_certificate_chain_file(certFile);
      context->use_private_key_file(keyFile, asio::ssl::context::pem);
      return context;
    });
    server->tls = true;
    server->start();
    state_ = std::move(server);
  } else {
    auto server = std::make_unique<LiveServer<websocketpp::config::asio>>();
    server->start();
    state_ = std::move(server);
  }
}

LiveResponder::~LiveResponder() = default;

uint16_t LiveResponder::port() const { return state_->port; }

std::string LiveResponder::baseUrl() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void LiveResponder::onJson(const std::string& method, const std::string& path, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->http.emplace_back(method + " " + path, ScriptedAnswer{status, body});
}

size_t LiveResponder::httpCount(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  size_t n = 0;
  for (const auto& key : state_->httpRequests) n += key == method + " " + path;
  return n;
}

std::vector<int> LiveResponder::clientCloseCodes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closeCodes;
}

int LiveResponder::openNow() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

void LiveResponder::acceptTokens(std::set<std::string> tokens) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

std::vector<std::string> LiveResponder::upgradeAuthorizations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->authorizations;
}

int LiveResponder::openedConnections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opened;
}

std::vector<std::string> LiveResponder::received() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

bool LiveResponder::send(const std::string& text) {
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->open.empty()) return false;
    hdl = state_->open.back();
  }
  state_->send(hdl, text);
  return true;
}

bool LiveResponder::close(int code) {
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->open.empty()) return false;
    hdl = state_->open.back();
  }
  state_->close(hdl, code);
  return true;
}

}  // namespace kestov::test
