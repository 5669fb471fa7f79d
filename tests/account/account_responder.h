// Small scripted counterparts of the account server for the client's tests:
// an HTTP responder (http or https) whose answers each test sets per method
// and path, and a WebSocket responder for the live channel. Both listen on
// 127.0.0.1 on a free port and record what they were sent. Free of asio and
// websocketpp headers (those are C++17; the tests are C++20).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestov::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
};

class AccountResponder {
 public:
  using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

  // https with the given certificate and key files when both are set.
  explicit AccountResponder(const std::string& certFile = "", const std::string& keyFile = "");
  ~AccountResponder();

  // "http://127.0.0.1:PORT" (or https).
  std::string baseUrl() const;
  // Answers `method` `path` (exact); unscripted requests get 404 with
  // {"message":"vexi_not_found"}. Free-threaded.
  void on(const std::string& method, const std::string& path, Script script);
  void onJson(const std::string& method, const std::string& path, int status, const std::string& body);
  // Every request so far, in order; `count` of one method and path.
  std::vector<RecordedRequest> requests() const;
  size_t count(const std::string& method, const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Also answers plain HTTP requests on the same port (the live channel's URL
// derives from the account API's), scripted as above.
class LiveResponder {
 public:
  struct State;

  // wss:// (and https://) with the given certificate and key when both are set.
  explicit LiveResponder(const std::string& certFile = "", const std::string& keyFile = "");
  ~LiveResponder();

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or https.
  std::string baseUrl() const;
  void onJson(const std::string& method, const std::string& path, int status, const std::string& body);
  size_t httpCount(const std::string& method, const std::string& path) const;
  int openNow() const;
  // The close code the client sent, per closed connection (its echo of a
  // server's close included; 1006 when it sent none).
  std::vector<int> clientCloseCodes() const;
  // Upgrades whose "Authorization" is not "Bearer <one of these>" get 401.
  void acceptTokens(std::set<std::string> tokens);
  // Upgrades asked for so far (accepted or not), with their Authorization.
  std::vector<std::string> upgradeAuthorizations() const;
  int openedConnections() const;
  // Text messages from every connection, in order.
  std::vector<std::string> received() const;
  // To the newest open connection; false when none is open.
  bool send(const std::string& text);
  // Closes the newest open connection with `code`.
  bool close(int code);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestov::test
