// A WebSocket server on 127.0.0.1 whose every move the test makes: it records
// what the client sends and sends back exactly the frames the test writes.
// Used where the real signaling server would never misbehave on purpose
// (numeric error codes, replies of the wrong type, relayed copies that reuse a
// request's number). Free of websocketpp headers; the .cc is C++17.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvan::test {

class ScriptedWsServer {
 public:
  // Listens on a free port at once; one client at a time.
  ScriptedWsServer();
  ~ScriptedWsServer();
  ScriptedWsServer(const ScriptedWsServer&) = delete;
  ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

  int port() const;
  std::string url() const;  // ws://127.0.0.1:PORT/ws/signaling

  // Waits until a client has opened (counting every open so far).
  bool waitForOpens(int count, int timeoutMs = 5000);
  // The Authorization header of the last opened connection; nothing when absent.
  std::optional<std::string> lastAuthorization() const;
  // Next text frame from the client, in arrival order.
  std::optional<std::string> nextText(int timeoutMs = 5000);
  // Next text frame whose "type" member equals `type`; skips others.
  std::optional<std::string> nextOfType(const std::string& type, int timeoutMs = 5000);
  // To the current connection.
  bool sendText(const std::string& text);
  void close(int code, const std::string& reason);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvan::test
