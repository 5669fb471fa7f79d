#include "admin_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <sstream>

namespace orvan::internal {
namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kMaxCloseReasonBytes = 120;

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

AdminResponse Error(int status, const std::string& message) {
  return AdminResponse{status, nlohmann::json{{"error", message}}};
}

bool ReadString(const nlohmann::json& body, const char* key, bool required, std::string* out,
                std::string* problem) {
  auto it = body.find(key);
  if (it == body.end()) {
    if (required) *problem = std::string("missing \"") + key + "\"";
    return !required;
  }
  if (!it->is_string()) {
    *problem = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// vhost, channel and (when `userRequired`) user of the body.
bool ReadTarget(const nlohmann::json& body, bool userRequired, UserKey* target, std::string* problem) {
  if (!ReadString(body, "vhost", true, &target->vhost, problem) ||
      !ReadString(body, "channel", true, &target->channel, problem) ||
      !ReadString(body, "user", userRequired, &target->user, problem)) {
    return false;
  }
  if (userRequired && target->user.empty()) {
    *problem = "\"user\" must not be empty";
    return false;
  }
  return true;
}

bool IsSendableCloseCode(int64_t code) { return code == 1000 || (code >= 3000 && code <= 4999); }

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
  }
  return "Error";
}

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(asio::ip::tcp::socket socket, SignalHub& hub, const std::string& adminKey)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), hub_(hub),
        adminKey_(adminKey), buffer_(kMaxHeaderBytes + kMaxBodyBytes) {}

  void start() {
    auto self = shared_from_this();
    timer_.expires_after(kRequestTimeout);
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->socket_.close(ec);
    });
    asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                           [self](std::error_code ec, size_t headerBytes) {
                             if (!ec) self->onHeader(headerBytes);
                           });
  }

 private:
  void onHeader(size_t headerBytes) {
    if (headerBytes > kMaxHeaderBytes) return respond(Error(413, "request header too large"));
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(headerBytes));
    buffer_.consume(headerBytes);
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream request(requestLine);
    std::string version;
    request >> method_ >> path_ >> version;
    size_t contentLength = 0;
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      if (name == "authorization") authorization_ = value;
      if (name == "content-length") {
        if (value.empty() || value.size() > 8 ||
            !std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
          return respond(Error(400, "bad Content-Length"));
        }
        contentLength = std::stoul(value);
      }
    }
    if (contentLength > kMaxBodyBytes) return respond(Error(413, "request body too large"));
    size_t have = std::min(buffer_.size(), contentLength);
    if (have >= contentLength) return onBody(contentLength);
    auto self = shared_from_this();
    asio::async_read(socket_, buffer_, asio::transfer_exactly(contentLength - have),
                     [self, contentLength](std::error_code ec, size_t) {
                       if (!ec) self->onBody(contentLength);
                     });
  }

  void onBody(size_t contentLength) {
    std::string body(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(contentLength));
    AdminResponse response;
    try {
      response = HandleAdminRequest(hub_, adminKey_, method_, path_, authorization_, body);
    } catch (const std::exception& e) {
      response = Error(500, "internal error");
      std::cerr << "orvan-signal: admin request failed: " << e.what() << '\n';
    }
    respond(response);
  }

  void respond(const AdminResponse& response) {
    std::string body = response.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::ostringstream out;
    out << "HTTP/1.1 " << response.status << ' ' << StatusText(response.status) << "\r\n"
        << "Content-Type: application/json\r\n"
        << "Content-Length: " << body.size() << "\r\n"
        << (response.status == 401 ? "WWW-Authenticate: Bearer\r\n" : "")
        << "Connection: close\r\n\r\n"
        << body;
    reply_ = out.str();
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(reply_), [self](std::error_code, size_t) {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
      self->timer_.cancel();
    });
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  SignalHub& hub_;
  std::string adminKey_;
  asio::streambuf buffer_;
  std::string method_;
  std::string path_;
  std::string authorization_;
  std::string reply_;
};

}  // namespace

AdminResponse HandleAdminRequest(SignalHub& hub, const std::string& adminKey,
                                 const std::string& method, const std::string& path,
                                 const std::string& authorization, const std::string& body) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.compare(0, kBearer.size(), kBearer) != 0 ||
      !SameSecret(authorization.substr(kBearer.size()), adminKey)) {
    return Error(401, "admin key required");
  }
  std::string route = path.substr(0, path.find('?'));
  bool isGet = route == "/rooms" || route == "/connections";
  bool isPost = route == "/send" || route == "/close" || route == "/withhold" || route == "/release";
  if (!isGet && !isPost) return Error(404, "no such endpoint");
  if ((isGet && method != "GET") || (isPost && method != "POST")) {
    return Error(405, "use " + std::string(isGet ? "GET" : "POST"));
  }
  if (route == "/rooms") return AdminResponse{200, hub.listRooms()};
  if (route == "/connections") return AdminResponse{200, hub.listConnections()};

  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object()) return Error(400, "the body must be a JSON object");
  std::string problem;
  UserKey target;
  if (!ReadTarget(request, route != "/send", &target, &problem)) return Error(400, problem);

  if (route == "/send") {
    std::string type;
    if (!ReadString(request, "type", true, &type, &problem)) return Error(400, problem);
    if (!SignalHub::IsAdminMessageType(type)) {
      return Error(400, "type must be ADMIN_CONTROL, FORCE_LEAVE, TOKEN_WILL_EXPIRE or TOKEN_EXPIRED");
    }
    nlohmann::json payload = nlohmann::json::object();
    if (auto it = request.find("payload"); it != request.end()) {
      if (!it->is_object()) return Error(400, "\"payload\" must be an object");
      payload = *it;
    }
    return AdminResponse{200, {{"delivered", hub.sendServerMessage(target, type, payload)}}};
  }
  if (route == "/close") {
    auto code = request.find("code");
    if (code == request.end() || !code->is_number_integer() || !IsSendableCloseCode(code->get<int64_t>())) {
      return Error(400, "\"code\" must be 1000 or 3000-4999");
    }
    std::string reason;
    if (!ReadString(request, "reason", false, &reason, &problem)) return Error(400, problem);
    if (reason.size() > kMaxCloseReasonBytes) return Error(400, "\"reason\" is longer than 120 bytes");
    return AdminResponse{200, {{"closed", hub.closeUser(target, static_cast<int>(code->get<int64_t>()), reason)}}};
  }
  if (route == "/withhold") {
    std::set<std::string> types;
    if (auto it = request.find("types"); it != request.end()) {
      if (!it->is_array()) return Error(400, "\"types\" must be an array of strings");
      for (const auto& t : *it) {
        if (!t.is_string()) return Error(400, "\"types\" must be an array of strings");
        types.insert(t.get<std::string>());
      }
    }
    hub.withholdReplies(target, std::move(types));
    return AdminResponse{200, {{"ok", true}}};
  }
  hub.releaseReplies(target);
  return AdminResponse{200, {{"ok", true}}};
}

AdminServer::AdminServer(asio::io_context& io, SignalHub& hub, std::string adminKey)
    : io_(io), hub_(hub), adminKey_(std::move(adminKey)), acceptor_(io) {}

AdminServer::~AdminServer() { stop(); }

bool AdminServer::listen(const asio::ip::tcp::endpoint& at, std::string* error) {
  if (!at.address().is_loopback()) {
    *error = "the admin interface listens on loopback addresses only, not " + at.address().to_string();
    return false;
  }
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

void AdminServer::stop() {
  std::error_code ec;
  acceptor_.close(ec);
}

void AdminServer::accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;  // closed
    std::make_shared<AdminSession>(std::move(socket), hub_, adminKey_)->start();
    accept();
  });
}

}  // namespace orvan::internal
