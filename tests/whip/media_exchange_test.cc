// The WHIP offer exchange against a scripted server on 127.0.0.1: which
// answers are retried and after how long, how answers and resources are
// read, which headers go out, and that a stop ends a retry wait.
#include "whip/media_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_http_server.h"

namespace orvan::test {
namespace {

using whip::OfferResult;
using Outcome = OfferResult::Outcome;

constexpr char kAnswer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

whip::OfferRequest RequestTo(const std::string& url) {
  whip::OfferRequest request;
  request.url = url;
  request.offerSdp = "v=0\r\n";
  request.attemptTimeout = std::chrono::seconds(3);
  return request;
}

struct ExchangeCase {
  const char* name;
  std::vector<ScriptedReply> script;
  Outcome outcome;
  int attempts;
  int lastStatus;
  // Sum of the waits between attempts.
  int waitedMs;
  std::string answer;
};

void PrintTo(const ExchangeCase& row, std::ostream* out) { *out << row.name; }

class OfferExchangeTable : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(OfferExchangeTable, EndsAsTheServerAnswers) {
  const ExchangeCase& row = GetParam();
  ScriptedHttpServer server(row.script);
  whip::StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  const OfferResult result = whip::ExchangeOffer(RequestTo(server.url("/whip/live/cam")), stop);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.outcome, row.outcome) << result.detail;
  EXPECT_EQ(result.attempts, row.attempts);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(row.attempts));
  EXPECT_EQ(result.lastStatus, row.lastStatus);
  EXPECT_GE(elapsed, std::chrono::milliseconds(row.waitedMs));
  if (row.outcome == Outcome::kAnswered) EXPECT_EQ(result.answerSdp, row.answer);
}

const std::string kBig(300 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Whip, OfferExchangeTable,
    ::testing::Values(
        ExchangeCase{"PlainAnswer", {{201, kAnswer}}, Outcome::kAnswered, 1, 201, 0, kAnswer},
        ExchangeCase{"BusyTwiceThenAnswer", {{503, ""}, {503, ""}, {201, kAnswer}}, Outcome::kAnswered, 3, 201,
                     1500, kAnswer},
        ExchangeCase{"NotAcceptableThenAnswer", {{406, ""}, {200, kAnswer}}, Outcome::kAnswered, 2, 200, 500,
                     kAnswer},
        ExchangeCase{"BusyThrice", {{503, ""}}, Outcome::kRefused, 3, 503, 1500, ""},
        ExchangeCase{"NotFound", {{404, "no such stream"}}, Outcome::kRefused, 1, 404, 0, ""},
        ExchangeCase{"TooLarge", {{413, ""}}, Outcome::kRefused, 1, 413, 0, ""},
        ExchangeCase{"EmptyAnswer", {{201, ""}}, Outcome::kBadAnswer, 1, 201, 0, ""},
        ExchangeCase{"JsonAnswerWithEscapes",
                     {{201, R"({"code":0,"id":"x","sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})"}},
                     Outcome::kAnswered, 1, 201, 0, kAnswer},
        ExchangeCase{"JsonWithoutSdp", {{201, R"({"code":-400,"msg":"stream busy"})"}}, Outcome::kBadAnswer, 1,
                     201, 0, ""},
        ExchangeCase{"BrokenJson", {{201, R"({"sdp":"v=0)"}}, Outcome::kBadAnswer, 1, 201, 0, ""},
        ExchangeCase{"AnswerLargerThanTheLimit", {{201, kBig}}, Outcome::kTransportError, 3, 0, 1500, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OfferExchange, RefusedConnectionIsRetriedThenFails) {
  int port = 0;
  { ScriptedHttpServer gone({{201, kAnswer}}); port = gone.port(); }
  whip::StopSignal stop;
  const OfferResult result =
      whip::ExchangeOffer(RequestTo("http://127.0.0.1:" + std::to_string(port) + "/whip/live/cam"), stop);
  EXPECT_EQ(result.outcome, Outcome::kTransportError);
  EXPECT_EQ(result.attempts, 3);
  EXPECT_EQ(result.lastStatus, 0);
}

TEST(OfferExchange, StopEndsTheRetryWaitAtOnce) {
  ScriptedHttpServer server({{503, ""}});
  whip::StopSignal stop;
  whip::OfferRequest request = RequestTo(server.url("/whip/live/cam"));
  request.firstRetryDelay = std::chrono::seconds(30);
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.set();
  });
  const auto start = std::chrono::steady_clock::now();
  const OfferResult result = whip::ExchangeOffer(request, stop);
  stopper.join();
  EXPECT_EQ(result.outcome, Outcome::kStopped);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(OfferExchange, SendsTheOfferWithItsHeadersAndKeepsOnlyASameOriginResource) {
  ScriptedHttpServer server({{201, kAnswer, "Location: /whip/resource/42\r\n"}});
  whip::StopSignal stop;
  whip::OfferRequest request = RequestTo(server.url("/whip/live/cam?token=secret"));
  request.host = "live.example";
  request.bearerToken = "tok123";
  const OfferResult result = whip::ExchangeOffer(request, stop);
  ASSERT_EQ(result.outcome, Outcome::kAnswered);
  EXPECT_EQ(result.resourceUrl, server.url("/whip/resource/42"));
  const SeenRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/whip/live/cam?token=secret");
  EXPECT_NE(seen.head.find("Content-Type: application/sdp"), std::string::npos) << seen.head;
  EXPECT_NE(seen.head.find("Host: live.example"), std::string::npos) << seen.head;
  EXPECT_NE(seen.head.find("Authorization: Bearer tok123"), std::string::npos) << seen.head;
  EXPECT_EQ(seen.body, "v=0\r\n");

  ScriptedHttpServer elsewhere({{201, kAnswer, "Location: http://10.9.9.9:1/whip/resource/42\r\n"}});
  EXPECT_TRUE(whip::ExchangeOffer(RequestTo(elsewhere.url("/whip/live/cam")), stop).resourceUrl.empty());
}

TEST(OfferExchange, HostHeaderRule) {
  EXPECT_EQ(whip::HostHeaderFor("http://n1:80/index/api/whip?app=live&stream=a", "vhost1"), "");
  EXPECT_EQ(whip::HostHeaderFor("http://n1:80/whip/live/a", "vhost1"), "vhost1");
  EXPECT_EQ(whip::HostHeaderFor("http://n1:80/whip/live/a", ""), "");
  EXPECT_EQ(whip::UrlForLog("http://n1/whip/live/a?token=secret"), "http://n1/whip/live/a");
}

TEST(OfferExchange, DeleteReachesTheResource) {
  ScriptedHttpServer server({{200, ""}});
  const whip::DeleteResult result =
      whip::DeleteResource(server.url("/whip/resource/42"), "", "tok", std::chrono::seconds(3));
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].target, "/whip/resource/42");
}

}  // namespace
}  // namespace orvan::test
