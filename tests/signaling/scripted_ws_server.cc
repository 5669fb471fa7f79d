// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "signaling/scripted_ws_server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace orvan::test {

using Server = websocketpp::server<websocketpp::config::asio>;

struct ScriptedWsServer::State {
  Server endpoint;
  std::thread ioThread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  websocketpp::connection_hdl current;
  int opens = 0;
  std::optional<std::string> authorization;
  std::deque<std::string> inbox;

  template <typename Pred>
  bool waitUntil(int timeoutMs, std::unique_lock<std::mutex>& lock, Pred pred) {
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
};

ScriptedWsServer::ScriptedWsServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.endpoint.clear_access_channels(websocketpp::log::alevel::all);
  s.endpoint.clear_error_channels(websocketpp::log::elevel::all);
  s.endpoint.init_asio();
  s.endpoint.set_reuse_addr(true);
  s.endpoint.set_open_handler([&s](websocketpp::connection_hdl hdl) {
    auto con = s.endpoint.get_con_from_hdl(hdl);
    std::string header = con->get_request_header("Authorization");
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = hdl;
    ++s.opens;
    s.authorization = header.empty() ? std::nullopt : std::optional<std::string>(header);
    s.changed.notify_all();
  });
  s.endpoint.set_message_handler([&s](websocketpp::connection_hdl, Server::message_ptr msg) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inbox.push_back(msg->get_payload());
    s.changed.notify_all();
  });
  s.endpoint.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.endpoint.start_accept();
  asio::error_code ec;
  s.port = s.endpoint.get_local_endpoint(ec).port();
  s.ioThread = std::thread([&s] { s.endpoint.run(); });
}

ScriptedWsServer::~ScriptedWsServer() {
  state_->endpoint.stop();
  if (state_->ioThread.joinable()) state_->ioThread.join();
}

int ScriptedWsServer::port() const { return state_->port; }

std::string ScriptedWsServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/ws/signaling";
}

bool ScriptedWsServer::waitForOpens(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->waitUntil(timeoutMs, lock, [&] { return state_->opens >= count; });
}

std::optional<std::string> ScriptedWsServer::lastAuthorization() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->authorization;
}

std::optional<std::string> ScriptedWsServer::nextText(int timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->waitUntil(timeoutMs, lock, [&] { return !state_->inbox.empty(); })) {
    return std::nullopt;
  }
  std::string text = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return text;
}

std::optional<std::string> ScriptedWsServer::nextOfType(const std::string& type, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = nextText(static_cast<int>(left.count()));
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object() && parsed.value("type", "") == type) return text;
  }
}

bool ScriptedWsServer::sendText(const std::string& text) {
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    hdl = state_->current;
  }
  websocketpp::lib::error_code ec;
  state_->endpoint.send(hdl, text, websocketpp::frame::opcode::text, ec);
  return !ec;
}

void ScriptedWsServer::close(int code, const std::string& reason) {
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    hdl = state_->current;
  }
  websocketpp::lib::error_code ec;
  state_->endpoint.close(hdl, static_cast<websocketpp::close::status::value>(code), reason, ec);
}

}  // namespace orvan::test
