#include "streaming/playback/source_opener.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/webrtc_compat.h"
#include "streaming/live_push/ffmpeg_net_diag.h"
#include "streaming/playback/hls_playlist.h"
#include "streaming/playback/hls_variant_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

namespace orvan::internal {
namespace {

constexpr const char* kRtmpDefaultPort = "1935";
// The head of a live RTMP stream (read in place of probing) ends once it has
// shown both a video and an audio stream, or after this much media time of
// one kind alone: a stream may carry one kind only, and a kind that comes
// later still joins.
constexpr int64_t kRtmpHeadSpanMs = 200;
// ... or after this many bytes.
constexpr int64_t kRtmpHeadBytes = 1 << 20;
// Non-RTMP inputs: how much and how long a probe reads.
constexpr int64_t kProbeBytes = 8 * 1024 * 1024;
constexpr int64_t kProbeDurationUs = 10 * AV_TIME_BASE;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ErrText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// FLV gives no picture size; the decoder's threads are sized to it. The
// codec's parser reads it from the sequence header and a key frame.
void FillPictureSize(AVCodecParameters* params, const AVPacket* key) {
  if (params->width > 0 && params->height > 0) return;
  AVCodecParserContext* parser = av_parser_init(params->codec_id);
  if (parser == nullptr) return;
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  if (ctx != nullptr && avcodec_parameters_to_context(ctx, params) >= 0) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, ctx, &out, &outSize, key->data, key->size, key->pts, key->dts, key->pos);
    if (parser->width > 0 && parser->height > 0) {
      params->width = parser->width;
      params->height = parser->height;
    }
  }
  avcodec_free_context(&ctx);
  av_parser_close(parser);
}

// FLV's audio flags say 44.1 kHz stereo for any AAC; the sequence header
// (AudioSpecificConfig) has the real rate and channel count.
void FillAacFormat(AVCodecParameters* params) {
  if (params->codec_id != AV_CODEC_ID_AAC || params->extradata == nullptr || params->extradata_size < 2) return;
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  const uint8_t* d = params->extradata;
  const int size = params->extradata_size;
  int bit = 0;
  auto read = [&](int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= size) return -1;
      v = (v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  if (read(5) == 31) read(6);  // object type
  const int index = read(4);
  const int rate = index == 15 ? read(24) : index >= 0 && index < 13 ? kRates[index] : -1;
  const int config = read(4);
  const int channels = config >= 1 && config <= 6 ? config : config == 7 ? 8 : 0;
  if (rate > 0) params->sample_rate = rate;
  if (channels > 0 && channels != params->ch_layout.nb_channels) {
    av_channel_layout_uninit(&params->ch_layout);
    av_channel_layout_default(&params->ch_layout, channels);
  }
}

bool IsDottedIPv4(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string ResolveRtmpUrlToIPv4(const std::string& url) {
  static const std::string kScheme = "rtmp://";
  if (!StartsWith(url, kScheme.c_str())) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": resolveRtmpUrlToIPv4 - not an RTMP URL, returning as-is";
    return url;
  }
  const std::string rest = url.substr(kScheme.size());
  size_t end = rest.find('/');
  if (end == std::string::npos) end = rest.find('?');
  if (end == std::string::npos) end = rest.size();
  const std::string hostPart = rest.substr(0, end);
  const std::string tail = rest.substr(end);
  const size_t colon = hostPart.rfind(':');
  const std::string host = colon == std::string::npos ? hostPart : hostPart.substr(0, colon);
  const std::string port = colon == std::string::npos ? kRtmpDefaultPort : hostPart.substr(colon + 1);
  // Neither the host nor the rest is logged: a routed address's host is not
  // to be told, and the rest may carry a stream key.
  if (IsDottedIPv4(host)) {
    RTC_LOG(LS_INFO) << "RtmpPuller" << ": Host is already IPv4, no resolution needed";
    return url;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": resolveRtmpUrlToIPv4 - getaddrinfo(AF_INET) failed: " << rc
                        << ", returning original URL";
    if (found != nullptr) freeaddrinfo(found);
    return url;
  }
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": resolveRtmpUrlToIPv4 - resolved the host name to IPv4";
  return kScheme + text + ":" + port + tail;
}

std::string AutomaticTcUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  const std::string host = url.substr(scheme + 3, slash - scheme - 3);
  const size_t appEnd = url.find_first_of("/?", slash + 1);
  const std::string app = url.substr(slash + 1, appEnd == std::string::npos ? std::string::npos : appEnd - slash - 1);
  if (host.empty() || app.empty()) return "";
  return url.substr(0, scheme) + "://" + host + "/" + app;
}

SourceOpener::SourceOpener(HlsVariantSwitcher& hls) : hls_(hls) {}

SourceOpener::~SourceOpener() { close(); }

void SourceOpener::noteFailure(const SourceAddress& address, int rc, bool cut) {
  if (cut) {
    lastOpenError_ = 0;
  } else if (address.local) {
    lastOpenError_ = 0;
    localFailure_ = rc;
  } else {
    // Our own deadline cut the call: a time-out, worth another attempt.
    lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
  }
}

bool SourceOpener::preparePlaylist(const SourceAddress& address, std::string* openUrl) {
  std::string text, reason;
  const AVIOInterruptCB interrupt = io_->interruptCallback();
  io_->armDeadline(address.timeoutUs * 1000);
  const int rc = FetchPlaylistText(address.url, &interrupt, address.timeoutUs, kMaxPlaylistBytes, &text, &reason);
  io_->disarmDeadline();
  if (abortTest_()) return false;
  if (rc < 0) {
    if (!reason.empty()) {
      refusedReason_ = reason;
    } else {
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": playlist fetch failed: " << ErrText(rc);
      lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
    }
    return false;
  }
  HlsPlaylistInfo info;
  if (!ParseHlsPlaylist(text, address.url, &info, &reason)) {
    refusedReason_ = reason;
    return false;
  }
  if (!info.master) return true;
  const size_t first = hls_.firstVariant(info.variants);
  *openUrl = info.variants[first].url;
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": HLS variants=" << info.variants.size() << " starting with " << first;
  hls_.begin(std::move(info.variants), first, address.timeoutUs);
  return true;
}

bool SourceOpener::open(const SourceAddress& address, std::function<bool()> abortTest,
                        std::atomic<int64_t>* byteCounter, OpenedSource* out) {
  close();
  lastOpenError_ = 0;
  localFailure_ = 0;
  refusedReason_.clear();
  abortTest_ = abortTest;
  *out = OpenedSource();
  const int64_t timeoutUs = address.timeoutUs;
  // Each source opens only what it needs: a remote playlist may name only
  // network resources, never local files.
  const std::string protocols =
      address.rtmp ? "rtmp,rtmps,rtmpt,rtmpts,tcp,tls" : address.local ? "file" : "http,https,tls,tcp,crypto";
  const bool network = !address.rtmp && !address.local;
  io_ = std::make_unique<InputIo>(protocols, timeoutUs);
  io_->setAbortTest(abortTest);
  io_->setByteCounter(byteCounter);
  std::string openUrl = address.url;
  if (network && LooksLikeHlsPlaylist(address.url) && !preparePlaylist(address, &openUrl)) return false;
  if (address.rtmp) openUrl = ResolveRtmpUrlToIPv4(address.url);

  input_ = avformat_alloc_context();
  if (input_ == nullptr) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": Failed to allocate format context";
    return false;
  }
  io_->install(input_, network);
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "rw_timeout", timeoutUs, 0);
  av_dict_set(&options, "protocol_whitelist", protocols.c_str(), 0);
  if (address.rtmp) {
    // Live. Not probed: readRtmpHead reads the first packets and keeps them,
    // the first key frame among them.
    av_dict_set(&options, "rtmp_live", "live", 0);
    // 100 ms of server-side buffering, not FFmpeg's 3 s: a live start shows
    // its first picture that much sooner.
    av_dict_set(&options, "rtmp_buffer", "100", 0);
    // The commands of the handshake are small writes: without this each waits
    // for the server's delayed acknowledgement (about 40 ms apiece).
    av_dict_set(&options, "tcp_nodelay", "1", 0);
    // The server checks the application URL against the host name given,
    // even when the connection goes to the name's address.
    const std::string automatic = AutomaticTcUrl(address.url);
    if (!address.tcUrl.empty()) {
      av_dict_set(&options, "rtmp_tcurl", address.tcUrl.c_str(), 0);
      RTC_LOG(LS_INFO) << "RtmpPuller" << ": rtmp_tcurl override set";
    } else if (!automatic.empty() && automatic != address.url) {
      av_dict_set(&options, "rtmp_tcurl", automatic.c_str(), 0);
      RTC_LOG(LS_INFO) << "RtmpPuller" << ": rtmp_tcurl auto set (preserves original hostname after IP rewrite)";
    }
  } else {
    input_->probesize = kProbeBytes;
    input_->max_analyze_duration = kProbeDurationUs;
    if (network) {
      av_dict_set_int(&options, "timeout", timeoutUs, 0);
      InputIo::addNestedOpenOptions(&options);
      av_dict_set(&options, "live_start_index", kHlsLiveStartIndex, 0);
    }
    AVDictionary* ioOptions = nullptr;
    av_dict_copy(&ioOptions, options, 0);
    int ioError = 0;
    io_->armDeadline(timeoutUs * 1000);
    AVIOContext* pb = ioBuffer_.open(openUrl, &input_->interrupt_callback, &ioOptions, &ioError, byteCounter,
                                     streaming::kWideIoBufferBytes);
    av_dict_free(&ioOptions);
    if (pb != nullptr) {
      input_->pb = pb;
      out->customIo = true;
    } else if (ioError < 0) {
      av_dict_free(&options);
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 1] FAILED ret=" << ioError << " " << ErrText(ioError);
      noteFailure(address, ioError, abortTest());
      return false;
    } else {
      RTC_LOG(LS_WARNING) << "RtmpPuller" << ": wide avio buffer unavailable, falling back to the default 32KB";
    }
  }
  RTC_LOG(LS_INFO) << "RtmpPuller" << ": [STAGE 1] avformat_open_input -> " << (address.rtmp ? "rtmp source" : openUrl);
  io_->armDeadline(timeoutUs * 1000);
  int64_t stageStart = NowNs();
  // RTMP always carries FLV: naming it saves probing, which would wait for
  // 2 KB of media beyond the first key frame (tens of milliseconds on a thin
  // live stream) before the open returns. FLV over HTTP is a live stream too
  // (its demuxer for live streams tolerates their gaps and late headers).
  const bool liveFlv = network && openUrl.find(".flv") != std::string::npos;
  const AVInputFormat* format =
      address.rtmp ? av_find_input_format("flv") : liveFlv ? av_find_input_format("live_flv") : nullptr;
  if (address.rtmp) TraceFFmpegNetworkOpen(openUrl, &input_->interrupt_callback, options);
  int rc = avformat_open_input(&input_, openUrl.c_str(), format, &options);
  av_dict_free(&options);
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 1] avformat_open_input took " << (NowNs() - stageStart) / 1000000
                      << "ms ret=" << rc;
  if (rc < 0) {
    io_->disarmDeadline();
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": open failed: " << ErrText(rc);
    noteFailure(address, rc, abortTest());
    return false;
  }
  io_->armDeadline(timeoutUs * 1000);
  stageStart = NowNs();
  rc = address.rtmp ? readRtmpHead() : avformat_find_stream_info(input_, nullptr);
  io_->disarmDeadline();
  RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 2] " << (address.rtmp ? "stream head" : "avformat_find_stream_info")
                      << " took " << (NowNs() - stageStart) / 1000000 << "ms ret=" << rc;
  if (rc < 0) {
    RTC_LOG(LS_WARNING) << "RtmpPuller" << ": [STAGE 2] probe failed: " << ErrText(rc);
    if (!abortTest()) {
      if (address.local) {
        localFailure_ = rc;
      } else {
        lastOpenError_ = rc == AVERROR_EXIT ? AVERROR(ETIMEDOUT) : rc;
      }
    }
    return false;
  }
  const int video = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, video >= 0 ? video : -1, nullptr, 0);
  out->videoIndex = video >= 0 ? video : -1;
  out->audioIndex = audio >= 0 ? audio : -1;
  if (out->videoIndex < 0 && out->audioIndex < 0) {
    RTC_LOG(LS_ERROR) << "RtmpPuller" << ": [STAGE 3] no playable stream";
    // Not the end of playback: a file has nothing to play, a live stream has
    // not started yet (tried again within the budget).
    if (address.local) {
      localFailure_ = AVERROR_STREAM_NOT_FOUND;
    } else if (!address.rtmp) {
      lastOpenError_ = AVERROR_STREAM_NOT_FOUND;
    }
    return false;
  }
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    AVStream* s = input_->streams[i];
    s->discard = (int(i) == out->videoIndex || int(i) == out->audioIndex) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  if (out->videoIndex >= 0) {
    const uint8_t* matrix =
        av_stream_get_side_data(input_->streams[out->videoIndex], AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix != nullptr) {
      const double theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
      out->rotation = ((static_cast<int>(std::lround(theta)) % 360) + 360) % 360;
    }
  }
  out->durationMs = input_->duration > 0 && !address.rtmp ? input_->duration / 1000 : -1;
  out->startTimeSec = input_->start_time == AV_NOPTS_VALUE ? 0.0 : input_->start_time / double(AV_TIME_BASE);
  if (address.rtmp) {
    // Not probed: positions count from the first packet read, as a probe's start time would.
    double first = -1;
    for (const AVPacket* p : headPackets_) {
      if (p->pts == AV_NOPTS_VALUE || (p->stream_index != out->videoIndex && p->stream_index != out->audioIndex))
        continue;
      const double sec = p->pts * av_q2d(input_->streams[p->stream_index]->time_base);
      if (first < 0 || sec < first) first = sec;
    }
    out->startTimeSec = std::max(0.0, first);
  }
  return true;
}

int SourceOpener::readRtmpHead() {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return AVERROR(ENOMEM);
  bool video = false, audio = false;
  int64_t firstMs = AV_NOPTS_VALUE;
  int64_t bytes = 0;
  int rc = 0;
  while (!(video && audio) && bytes < kRtmpHeadBytes) {
    rc = av_read_frame(input_, packet);
    if (rc < 0) break;
    AVStream* st = input_->streams[packet->stream_index];
    const AVMediaType type = st->codecpar->codec_type;
    bytes += packet->size;
    const bool media = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    if (type == AVMEDIA_TYPE_VIDEO && (packet->flags & AV_PKT_FLAG_KEY)) FillPictureSize(st->codecpar, packet);
    if (type == AVMEDIA_TYPE_AUDIO && !audio) FillAacFormat(st->codecpar);
    video = video || type == AVMEDIA_TYPE_VIDEO;
    audio = audio || type == AVMEDIA_TYPE_AUDIO;
    const int64_t ms =
        packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet->dts, st->time_base, {1, 1000});
    if (media && firstMs == AV_NOPTS_VALUE) firstMs = ms;
    AVPacket* held = av_packet_alloc();
    if (held == nullptr) break;
    av_packet_move_ref(held, packet);
    headPackets_.push_back(held);
    if (media && ms != AV_NOPTS_VALUE && firstMs != AV_NOPTS_VALUE && ms - firstMs >= kRtmpHeadSpanMs) break;
  }
  av_packet_free(&packet);
  // A read that failed after some media ends the head; the demux loop meets the failure again.
  return video || audio || rc >= 0 ? 0 : rc;
}

bool SourceOpener::takeHeadPacket(AVPacket* packet) {
  if (headPackets_.empty()) return false;
  AVPacket* held = headPackets_.front();
  headPackets_.pop_front();
  av_packet_move_ref(packet, held);
  av_packet_free(&held);
  return true;
}

void SourceOpener::completeLateStream(int index, const AVPacket* packet) {
  AVCodecParameters* params = input_->streams[index]->codecpar;
  if (params->codec_type == AVMEDIA_TYPE_VIDEO) {
    FillPictureSize(params, packet);
  } else {
    FillAacFormat(params);
  }
}

void SourceOpener::adopt(OpenInput& input, std::function<bool()> abortTest, std::atomic<int64_t>* byteCounter) {
  if (input_ != nullptr) avformat_close_input(&input_);
  ioBuffer_.close();
  input_ = std::exchange(input.ctx, nullptr);
  io_ = std::move(input.io);
  io_->setAbortTest(std::move(abortTest));
  io_->setByteCounter(byteCounter);
}

void SourceOpener::close() {
  if (input_ != nullptr) avformat_close_input(&input_);
  input_ = nullptr;
  for (AVPacket* p : headPackets_) av_packet_free(&p);
  headPackets_.clear();
  ioBuffer_.close();
  io_.reset();
}

}  // namespace orvan::internal
