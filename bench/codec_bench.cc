// Encode and decode rates of the signaling codec for the messages a call
// sends most: JOIN, OFFER with a realistic SDP, ICE candidates, MESSAGE.
#include <benchmark/benchmark.h>

#include <string>

#include "signaling/message_codec.h"

namespace {

orvan::EnvelopeContext BenchContext() {
  orvan::EnvelopeContext ctx;
  ctx.vhost = "live.example";
  ctx.channelName = "room-4711";
  ctx.userId = "user-0001";
  ctx.callType = orvan::ONE_TO_ONE;
  ctx.sdkVersion = "3.0.3.3";
  return ctx;
}

// About 3 KB, shaped like an audio + video offer.
std::string OfferSdp() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n";
  for (const char* media : {"audio", "video"}) {
    sdp += std::string("m=") + media + " 9 UDP/TLS/RTP/SAVPF 111 63 103 104 9 0 8 106 105 13 110\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Xk3f\r\n"
           "a=ice-pwd:8dGxPq0ZfS2mT9vLrWc4hY1n\r\na=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:"
           "19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF\r\na=setup:actpass\r\n";
    for (int pt = 96; pt < 112; ++pt) {
      sdp += "a=rtpmap:" + std::to_string(pt) + " VP8/90000\r\na=rtcp-fb:" + std::to_string(pt) +
             " nack pli\r\n";
    }
  }
  return sdp;
}

const std::string kCandidate =
    "candidate:842163049 1 udp 1677729535 203.0.113.7 50123 typ srflx raddr 192.168.1.20 "
    "rport 50123 generation 0 ufrag Xk3f network-cost 999";

void BM_EncodeJoin(benchmark::State& state) {
  const auto ctx = BenchContext();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvan::MessageCodec::encodeJoin(ctx, false, -1, -1, 1));
  }
}
BENCHMARK(BM_EncodeJoin);

void BM_EncodeOffer3KB(benchmark::State& state) {
  const auto ctx = BenchContext();
  const std::string sdp = OfferSdp();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvan::MessageCodec::encodeOffer(ctx, "user-0002", sdp, "", 2));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdp.size()));
}
BENCHMARK(BM_EncodeOffer3KB);

void BM_EncodeIce(benchmark::State& state) {
  const auto ctx = BenchContext();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvan::MessageCodec::encodeIceCandidate(ctx, "user-0002", kCandidate, "0", 0, 3));
  }
}
BENCHMARK(BM_EncodeIce);

void BM_EncodeMessage(benchmark::State& state) {
  const auto ctx = BenchContext();
  const std::string text = R"({"t":"move","x":512,"y":384,"w":1920,"h":1080})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvan::MessageCodec::encodeMessage(ctx, text, "user-0002", 4, "input"));
  }
}
BENCHMARK(BM_EncodeMessage);

void DecodeBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(orvan::MessageCodec::decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeJoin(benchmark::State& state) {
  DecodeBench(state, orvan::MessageCodec::encodeJoin(BenchContext(), true, 1, 1, 1));
}
BENCHMARK(BM_DecodeJoin);

void BM_DecodeOffer3KB(benchmark::State& state) {
  DecodeBench(state, orvan::MessageCodec::encodeOffer(BenchContext(), "user-0002", OfferSdp(), "", 2));
}
BENCHMARK(BM_DecodeOffer3KB);

void BM_DecodeIce(benchmark::State& state) {
  DecodeBench(state, orvan::MessageCodec::encodeIceCandidate(BenchContext(), "user-0002",
                                                             kCandidate, "0", 0, 3));
}
BENCHMARK(BM_DecodeIce);

void BM_DecodeMessage(benchmark::State& state) {
  DecodeBench(state, orvan::MessageCodec::encodeMessage(
                         BenchContext(), R"({"t":"move","x":512,"y":384,"w":1920,"h":1080})",
                         "user-0002", 4, "input"));
}
BENCHMARK(BM_DecodeMessage);

}  // namespace
