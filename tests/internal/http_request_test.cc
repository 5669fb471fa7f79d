#include "internal/http_request.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"
#include "internal/internal_config.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::streaming {
namespace {

using internal::HttpResponse;
using internal::InternalConfig;
using test::TempDir;

constexpr int32_t kTimeoutSeconds = 10;

// A real HTTP(S) server on 127.0.0.1 that records what it receives:
//   /whip    201 with a Location header and an answer body
//   /echo    200 echoing the body, with an extra header
//   /slow    answers after 5 s
//   /moved   302 to /echo
//   /big     200 with 2000 bytes
//   other    404
class LocalServer {
 public:
  explicit LocalServer(const std::string& certFile = "", const std::string& keyFile = "") {
    internal::HttpServerSettings settings;
    settings.logName = "http-request-test";
    settings.tlsCertFile = certFile;
    settings.tlsKeyFile = keyFile;
    server_ = std::make_unique<internal::HttpServer>(
        io_, settings, [this](const internal::HttpRequest& request) { return handle(request); });
    std::string error;
    listening_ = server_->listen({asio::ip::make_address("127.0.0.1"), 0}, &error);
    EXPECT_TRUE(listening_) << error;
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LocalServer() {
    io_.stop();
    thread_.join();
    server_.reset();
  }

  std::string url(const std::string& path) const {
    return std::string(server_->scheme()) + "://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  std::vector<internal::HttpRequest> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  HttpResponse handle(const internal::HttpRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(request);
    }
    if (request.path == "/whip") {
      HttpResponse response = HttpResponse::Text(201, "answer", "application/sdp");
      response.headers.emplace_back("Location", "/res/1");
      return response;
    }
    if (request.path == "/echo") {
      HttpResponse response = HttpResponse::Text(200, request.body);
      response.headers.emplace_back("X-Resource-Id", "r-7");
      return response;
    }
    if (request.path == "/slow") {
      HttpResponse response = HttpResponse::Text(200, "late");
      response.delay = std::chrono::milliseconds(5000);
      return response;
    }
    if (request.path == "/moved") {
      HttpResponse response = HttpResponse::Text(302, "see /echo");
      response.headers.emplace_back("Location", "/echo");
      return response;
    }
    if (request.path == "/big") return HttpResponse::Text(200, std::string(2000, 'b'));
    return HttpResponse::Text(404, "no such resource");
  }

  asio::io_context io_;
  std::unique_ptr<internal::HttpServer> server_;
  bool listening_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<internal::HttpRequest> received_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpRequestTest, PostReturnsStatusBodyAndLocation) {
  LocalServer server;
  std::string text, location;
  int status = -1;
  ASSERT_TRUE(HttpPost(server.url("/whip"), "application/sdp", "offer", text, status, &location, kTimeoutSeconds,
                       "media.example.com"));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(text, "answer");
  EXPECT_EQ(location, "/res/1");
  EXPECT_EQ(ResolveLocationUrl(server.url("/whip"), location), server.url("/res/1"));

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, "offer");
  EXPECT_EQ(received[0].header("Content-Type"), "application/sdp");
  EXPECT_EQ(received[0].header("Host"), "media.example.com");
  EXPECT_FALSE(received[0].hasHeader("Expect"));
}

TEST(HttpRequestTest, EmptyContentTypeAndHostAddNoHeaders) {
  LocalServer server;
  std::string text;
  int status = -1;
  HttpHeaders headers;
  ASSERT_TRUE(HttpRequest("PATCH", server.url("/echo"), "", "a=1", text, status, &headers, kTimeoutSeconds, ""));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, "a=1");
  EXPECT_EQ(FindHeader(headers, "x-resource-id"), "r-7");

  // An empty POST body is still sent, with its length.
  ASSERT_TRUE(HttpPost(server.url("/echo"), "", "", text, status, nullptr, kTimeoutSeconds));
  ASSERT_TRUE(HttpDelete(server.url("/echo"), text, status, kTimeoutSeconds));

  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].method, "PATCH");
  EXPECT_FALSE(received[0].hasHeader("Content-Type"));
  EXPECT_EQ(received[0].header("Host"), "127.0.0.1:" + server.url("").substr(server.url("").rfind(':') + 1));
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].header("Content-Length"), "0");
  EXPECT_FALSE(received[1].hasHeader("Content-Type"));
  EXPECT_EQ(received[2].method, "DELETE");
  EXPECT_EQ(received[2].body, "");
  EXPECT_FALSE(received[2].hasHeader("Content-Type"));
}

TEST(HttpRequestTest, ErrorStatusIsAnAnswerAndBadMethodFallsBackToPost) {
  LocalServer server;
  std::string text;
  int status = -1;
  EXPECT_TRUE(HttpRequest("GET", server.url("/missing"), "", "", text, status, nullptr, kTimeoutSeconds));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(text, "no such resource");

  // A method that is not UTF-8 or would break the request line.
  for (const std::string method : {"\xFF\xFE", "GET /x HTTP/1.1\r\nX: y"}) {
    EXPECT_TRUE(HttpRequest(method, server.url("/echo"), "", "", text, status, nullptr, kTimeoutSeconds));
  }
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[2].method, "POST");
}

TEST(HttpRequestTest, FailuresGiveStatusZeroAndAReason) {
  LocalServer server;
  struct Case {
    const char* name;
    std::string url;
    std::string host;
    std::string expectedText;  // empty: any transport error text
  };
  const Case cases[] = {
      {"space in URL", "http://exa mple.com/whip", "", "Invalid URL"},
      {"no scheme", "not a url", "", "Invalid URL"},
      {"not UTF-8", "http://127.0.0.1/\xC3(", "", "Invalid URL"},
      {"header injection", server.url("/echo"), "h\r\nX-Injected: 1", "Invalid header value"},
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/whip", "", ""},
  };
  for (const Case& c : cases) {
    std::string text, location = "stale";
    int status = -1;
    EXPECT_FALSE(HttpPost(c.url, "", "x", text, status, &location, kTimeoutSeconds, c.host)) << c.name;
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(location, "") << c.name;
    if (c.expectedText.empty()) {
      EXPECT_FALSE(text.empty()) << c.name;
      EXPECT_NE(text, "Request timed out") << c.name;
    } else {
      EXPECT_EQ(text, c.expectedText) << c.name;
    }
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(HttpRequestTest, SilentServerTimesOut) {
  LocalServer server;
  std::string text;
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpDelete(server.url("/slow"), text, status, 1));
  EXPECT_EQ(text, "Request timed out");
  EXPECT_EQ(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A self-signed certificate for 127.0.0.1 that is its own authority.
void WriteCertificate(const TempDir& dir) {
  std::string output;
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj '/CN=http request test' -addext subjectAltName=IP:127.0.0.1"
      " -keyout " + test::ShellQuote(dir.file("key.pem")) + " -out " + test::ShellQuote(dir.file("cert.pem")) +
      " 2>&1";
  ASSERT_EQ(test::RunCommand(command, output), 0) << output;
}

TEST(HttpRequestTest, HttpsVerifiesTheServerCertificate) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteCertificate(dir));
  LocalServer server(dir.file("cert.pem"), dir.file("key.pem"));
  std::string text;
  int status = -1;

  InternalConfig::instance().setConfigPath(dir.write("untrusted.json", "{}"));
  EXPECT_FALSE(HttpPost(server.url("/whip"), "application/sdp", "offer", text, status, nullptr, kTimeoutSeconds));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(text.empty());

  InternalConfig::instance().setConfigPath(
      dir.write("trusted.json", nlohmann::json{{"http", {{"ca_file", dir.file("cert.pem")}}}}.dump()));
  EXPECT_TRUE(HttpPost(server.url("/whip"), "application/sdp", "offer", text, status, nullptr, kTimeoutSeconds));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(text, "answer");
  InternalConfig::instance().setConfigPath("");
}

// The GET of the proxy lookups and the remote configuration.
using internal::HttpGet;
using internal::HttpGetRequest;
using internal::HttpGetResult;
using Outcome = HttpGetResult::Outcome;

TEST(HttpGetTest, SendsTheFieldsInOrderAndReturnsAnyStatus) {
  LocalServer server;
  HttpGetRequest request;
  request.url = server.url("/echo");
  request.headers = {{"sdk_version", "3"}, {"token", ""}, {"rs_name", "room 1"}};
  const HttpGetResult answer = HttpGet(request);
  EXPECT_EQ(answer.outcome, Outcome::kAnswered);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");

  request.url = server.url("/missing");
  const HttpGetResult missing = HttpGet(request);
  EXPECT_EQ(missing.outcome, Outcome::kAnswered);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such resource");

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  std::vector<std::string> sent;
  for (const auto& [name, value] : received[0].headers) {
    if (name == "sdk_version" || name == "token" || name == "rs_name") sent.push_back(name + "=" + value);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"sdk_version=3", "token=", "rs_name=room 1"}));
}

TEST(HttpGetTest, RedirectIsNotFollowed) {
  LocalServer server;
  HttpGetRequest request;
  request.url = server.url("/moved");
  const HttpGetResult answer = HttpGet(request);
  EXPECT_EQ(answer.outcome, Outcome::kAnswered);
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.body, "see /echo");
  EXPECT_EQ(server.received().size(), 1u);

  // The media-signalling requests do follow it.
  std::string text;
  int status = -1;
  ASSERT_TRUE(HttpRequest("GET", server.url("/moved"), "", "", text, status, nullptr, kTimeoutSeconds));
  EXPECT_EQ(status, 200);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].path, "/echo");
}

TEST(HttpGetTest, FailuresByKind) {
  LocalServer server;
  struct Case {
    const char* name;
    std::string url;
    size_t maxBodyBytes;
    std::chrono::milliseconds timeout;
    Outcome outcome;
    std::string error;  // for transport errors; "*": any text
  };
  const Case cases[] = {
      {"not a URL", "not a url", 64 * 1024, std::chrono::seconds(5), Outcome::kInvalidUrl, ""},
      {"space in URL", "http://exa mple.com/x", 64 * 1024, std::chrono::seconds(5), Outcome::kInvalidUrl, ""},
      {"answer over the limit", server.url("/big"), 1999, std::chrono::seconds(5), Outcome::kTransportError,
       "response body larger than 1999 bytes"},
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", 64 * 1024,
       std::chrono::seconds(5), Outcome::kTransportError, "*"},
      {"silent server", server.url("/slow"), 64 * 1024, std::chrono::milliseconds(300), Outcome::kTimedOut, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpGetRequest request;
    request.url = c.url;
    request.maxBodyBytes = c.maxBodyBytes;
    request.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    const HttpGetResult answer = HttpGet(request);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.body, "");
    if (c.error == "*") {
      EXPECT_FALSE(answer.error.empty());
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }

  // Exactly at the limit is still an answer.
  HttpGetRequest request;
  request.url = server.url("/big");
  request.maxBodyBytes = 2000;
  const HttpGetResult answer = HttpGet(request);
  EXPECT_EQ(answer.outcome, Outcome::kAnswered);
  EXPECT_EQ(answer.body.size(), 2000u);
}

TEST(HttpGetTest, HttpsTrustsTheGivenAuthoritiesOnly) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteCertificate(dir));
  LocalServer server(dir.file("cert.pem"), dir.file("key.pem"));
  // The media-signalling setting does not reach this GET.
  InternalConfig::instance().setConfigPath(
      dir.write("trusted.json", nlohmann::json{{"http", {{"ca_file", dir.file("cert.pem")}}}}.dump()));
  HttpGetRequest request;
  request.url = server.url("/whip");
  const HttpGetResult untrusted = HttpGet(request);
  EXPECT_EQ(untrusted.outcome, Outcome::kTransportError);
  EXPECT_FALSE(untrusted.error.empty());

  request.caFile = dir.file("cert.pem");
  const HttpGetResult trusted = HttpGet(request);
  EXPECT_EQ(trusted.outcome, Outcome::kAnswered);
  EXPECT_EQ(trusted.status, 201);
  EXPECT_EQ(trusted.body, "answer");
  InternalConfig::instance().setConfigPath("");
}

TEST(HttpRequestTest, LocationResolution) {
  const std::string whip = "http://10.0.0.1:8080/live/whip/abc";
  struct Case {
    std::string requestUrl;
    std::string location;
    std::string expected;
  };
  const Case cases[] = {
      {whip, "", ""},
      {whip, "https://other/x", "https://other/x"},
      {"no-scheme/path", "res/1", "res/1"},
      {whip, "/res/1", "http://10.0.0.1:8080/res/1"},
      {whip, "res/1", "http://10.0.0.1:8080/live/whip/res/1"},
      {whip, "//cdn.example.com/r", "http://cdn.example.com/r"},
      {"http://10.0.0.1:8080", "res/1", "http://10.0.0.1:8080/res/1"},
      // A "/" in the query or fragment is not part of the path.
      {"http://h/whip?x=a/b", "res/1", "http://h/res/1"},
      {"http://h/live/whip#f/g", "res/1", "http://h/live/res/1"},
      {"http://h?x=a/b", "res/1", "http://h/res/1"},
      {"http://h?x=a/b", "/res/1", "http://h/res/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLocationUrl(c.requestUrl, c.location), c.expected) << c.requestUrl << " + " << c.location;
  }
}

TEST(HttpRequestTest, FindHeaderIgnoresAsciiCase) {
  const HttpHeaders headers = {{"Content-Type", "application/sdp"}, {"location", "/a"}, {"Location", "/b"}};
  EXPECT_EQ(FindHeader(headers, "Location"), "/a");
  EXPECT_EQ(FindHeader(headers, "CONTENT-TYPE"), "application/sdp");
  EXPECT_EQ(FindHeader(headers, "Locatio"), "");
  EXPECT_EQ(FindHeader(headers, "ETag"), "");
}

}  // namespace
}  // namespace orvan::streaming
