// The development server (tools/orvan-devserver) through its HTTP interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"
#include "support/run_command.h"

namespace orvan::test {
namespace {

using nlohmann::json;

constexpr char kLookupPath[] = "/live/sdk/node-ip";

// Sends `raw` (in two parts when `split` is not 0, the second after the first
// has surely arrived) and returns everything the server answered.
std::string Exchange(int port, const std::string& raw, size_t split = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const size_t first = split ? split : raw.size();
    ::send(fd, raw.data(), first, MSG_NOSIGNAL);
    if (first < raw.size()) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);  // nothing is expected yet; this only lets the first part travel alone
      ::send(fd, raw.data() + first, raw.size() - first, MSG_NOSIGNAL);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

int StatusOf(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class DevServerTest : public ::testing::Test {
 protected:
  DevServerTest()
      : server_(ORVAN_DEV_SERVER, {.nodeIpAnswers = {"SIGNALING=127.0.0.1:7000",
                                                     R"({"media_type":"RTMP","ip":"10.0.0.2","node_source":"origin"})"}}) {}
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  DevHttpResult lookup(const std::string& mediaType, const std::string& rsName = "r") {
    std::vector<std::string> headers;
    if (!mediaType.empty()) headers.push_back("media_type: " + mediaType);
    if (!rsName.empty()) headers.push_back("rs_name: " + rsName);
    return server_.request("GET", kLookupPath, "", headers);
  }

  DevServerProcess server_;
};

TEST_F(DevServerTest, NodeLookupAnswersPerMediaType) {
  struct Step {
    const char* control;  // POST /_dev/node-ip body, "reset" for DELETE, or nullptr
    const char* mediaType;
    int status;
    const char* body;
  };
  const Step steps[] = {
      {nullptr, "SIGNALING", 200, R"({"ip":"127.0.0.1:7000"})"},
      {nullptr, "RTMP", 200, R"({"ip":"10.0.0.2","node_source":"origin"})"},
      {nullptr, "RTC", 404, nullptr},
      {R"({"ip":"10.0.0.3"})", "RTC", 200, R"({"ip":"10.0.0.3"})"},
      {R"({"media_type":"SIGNALING","status":503,"body":"busy"})", "SIGNALING", 503, "busy"},
      {"reset", "SIGNALING", 200, R"({"ip":"127.0.0.1:7000"})"},
      {nullptr, "RTC", 404, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.control ? s.control : "-") + " " + s.mediaType);
    if (s.control && std::string(s.control) == "reset") {
      ASSERT_TRUE(server_.resetNodeIpAnswers().ok());
    } else if (s.control) {
      ASSERT_TRUE(server_.setNodeIpAnswer(s.control).ok());
    }
    const DevHttpResult answer = lookup(s.mediaType);
    EXPECT_EQ(answer.status, s.status);
    if (s.body && s.status == 200) {
      EXPECT_EQ(json::parse(answer.body), json::parse(s.body));
    } else if (s.body) {
      EXPECT_EQ(answer.body, s.body);
    }
  }
  EXPECT_EQ(lookup("SIGNALING", "").status, 400);
  EXPECT_EQ(lookup("", "r").status, 400);
}

TEST_F(DevServerTest, ControlRefusesMalformedAnswers) {
  for (const char* body : {"", "[]", R"({"ip":5})", R"({"status":99})", R"({"status":"200"})",
                           R"({"delay_ms":-1})", R"({"node_source":null})"}) {
    EXPECT_EQ(server_.setNodeIpAnswer(body).status, 400) << body;
  }
  EXPECT_EQ(lookup("RTC").status, 404);
}

TEST_F(DevServerTest, RequestsAreRecordedAsSent) {
  server_.request("GET", std::string(kLookupPath) + "?a=1&b=x%20y", "", {"media_type: RTMP", "rs_name: r9", "X-Mixed-Case: V"});
  server_.request("POST", "/elsewhere", R"({"k":1})", {"Content-Type: application/json"});
  server_.request("GET", "/_dev/node-ip");

  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);  // the control interface is not recorded
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, kLookupPath);
  EXPECT_EQ(all[0].query, "a=1&b=x%20y");
  EXPECT_EQ(all[0].header("media_type"), "RTMP");
  EXPECT_EQ(all[0].header("rs_name"), "r9");
  EXPECT_EQ(all[0].header("X-Mixed-Case"), "V");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].body, R"({"k":1})");

  EXPECT_EQ(server_.requests(kLookupPath).size(), 1u);
  EXPECT_TRUE(server_.clearRequests().ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DevServerTest, HttpEdgesAreAnsweredCleanly) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    size_t split;
  };
  const std::string ok = "GET /_dev/node-ip HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = R"({"media_type":"X","ip":"10.0.0.7"})";
  const Case cases[] = {
      {"plain request", ok, 200, 0},
      {"request in two parts", "POST /_dev/node-ip HTTP/1.1\r\nContent-Length: " + std::to_string(post.size()) +
                                   "\r\n\r\n" + post, 200, 30},
      {"HTTP/1.0", "GET /_dev/node-ip HTTP/1.0\r\n\r\n", 200, 0},
      {"malformed request line", "GET\r\n\r\n", 400, 0},
      {"no leading slash", "GET _dev/node-ip HTTP/1.1\r\n\r\n", 400, 0},
      {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400, 0},
      {"bad Content-Length", "POST /_dev/node-ip HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, 0},
      {"conflicting Content-Length", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, 0},
      {"body too large", "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413, 0},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, 0},
      {"chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, 0},
      {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", 404, 0},
      {"wrong method", "PUT /_dev/node-ip HTTP/1.1\r\n\r\n", 405, 0},
  };
  for (const Case& c : cases) {
    const std::string response = Exchange(server_.port(), c.raw, c.split);
    EXPECT_EQ(StatusOf(response), c.status) << c.name << "\n" << response;
    EXPECT_TRUE(json::parse(BodyOf(response), nullptr, false).is_object()) << c.name;
  }
  EXPECT_NE(Exchange(server_.port(), "PUT /_dev/node-ip HTTP/1.1\r\n\r\n").find("Allow: GET, POST, DELETE\r\n"),
            std::string::npos);
  EXPECT_EQ(lookup("X").status, 200);
}

TEST(DevServerCommandTest, CommandLineIsChecked) {
  const std::string bin = ORVAN_DEV_SERVER;
  const std::pair<std::string, int> cases[] = {
      {bin + " --help", 0},
      {bin + " --bogus", 2},
      {bin + " --listen nowhere", 2},
      {bin + " --listen 127.0.0.1:0 --tls-cert /nonexistent.pem", 2},
      {bin + " --listen 127.0.0.1:0 --node-ip-answer '{broken'", 2},
      {bin + " --listen 127.0.0.1:0 --node-ip-answer '{\"ip\":\"1.2.3.4\",\"x\":" + std::string(20000, '[') +
           std::string(20000, ']') + "}'", 2},
      {bin + " --max-connections 0", 2},
      {bin + " --max-connections-per-address x", 2},
      {bin + " --write-timeout -5", 2},
      {bin + " --request-timeout 0", 2},
      {bin + " --max-recorded-bytes 0", 2},
      {bin + " --listen 127.0.0.1:0 --tls-cert /nonexistent.pem --tls-key /nonexistent.pem", 1},
  };
  for (const auto& [command, code] : cases) {
    std::string out;
    EXPECT_EQ(RunCommand(command + " 2>/dev/null", out), code) << command;
  }
  std::string usage;
  RunCommand(bin + " --help", usage);
  EXPECT_NE(usage.find("--node-ip-answer"), std::string::npos);
}

}  // namespace
}  // namespace orvan::test
