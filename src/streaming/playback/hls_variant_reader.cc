#include "streaming/playback/hls_variant_reader.h"

#include <climits>

#include "streaming/playback/hls_playlist.h"
#include "internal/webrtc_compat.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace orvan::internal {
namespace {

constexpr int64_t kProbeUs = 2'000'000;

}  // namespace

OpenInput::~OpenInput() {
  if (ctx != nullptr) avformat_close_input(&ctx);
}

HlsVariantReader::HlsVariantReader(Options options)
    : options_(std::move(options)), input_(std::make_unique<OpenInput>()) {
  input_->io = std::make_unique<InputIo>(options_.protocols, options_.timeoutUs);
  input_->io->setAbortTest([this] { return stopping_.load(); });
  thread_ = std::thread([this] { run(); });
}

HlsVariantReader::~HlsVariantReader() {
  stopping_ = true;
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (AVPacket* p : packets_) av_packet_free(&p);
}

bool HlsVariantReader::open() {
  OpenInput& in = *input_;
  in.ctx = avformat_alloc_context();
  if (in.ctx == nullptr) return false;
  in.io->install(in.ctx, true);
  in.ctx->max_analyze_duration = kProbeUs;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", options_.protocols.c_str(), 0);
  av_dict_set_int(&options, "rw_timeout", options_.timeoutUs, 0);
  InputIo::addNestedOpenOptions(&options);
  av_dict_set(&options, "live_start_index", kHlsLiveStartIndex, 0);
  in.io->armDeadline(options_.timeoutUs * 1000);
  int rc = avformat_open_input(&in.ctx, options_.url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc >= 0) rc = avformat_find_stream_info(in.ctx, nullptr);
  in.io->disarmDeadline();
  if (rc < 0) {
    RTC_LOG(LS_WARNING) << "HlsVariantReader: variant " << options_.qualityId << " did not open: " << rc;
    return false;
  }
  in.videoIndex = av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  in.audioIndex = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, in.videoIndex, nullptr, 0);
  if (in.videoIndex < 0) return false;
  if (in.audioIndex < 0) in.audioIndex = -1;
  videoTimeBase_ = in.ctx->streams[in.videoIndex]->time_base;
  if (in.audioIndex >= 0) audioTimeBase_ = in.ctx->streams[in.audioIndex]->time_base;
  for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
    const int index = static_cast<int>(i);
    in.ctx->streams[i]->discard = index == in.videoIndex || index == in.audioIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  if (options_.startSec > 0 && in.ctx->duration > 0) {
    const int64_t ts = static_cast<int64_t>(options_.startSec * AV_TIME_BASE);
    in.io->armDeadline(options_.timeoutUs * 1000);
    rc = avformat_seek_file(in.ctx, -1, INT64_MIN, ts, ts, 0);
    in.io->disarmDeadline();
    if (rc < 0) return false;
  }
  return true;
}

void HlsVariantReader::run() {
  if (!open()) {
    if (!stopping_) failed_ = true;
    done_ = true;
    cond_.notify_all();
    return;
  }
  opened_ = true;
  AVFormatContext* ctx = input_->ctx;
  while (!stopping_ && !handingOver_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [&] { return packets_.size() < kMaxWaiting || stopping_ || handingOver_; });
      if (stopping_ || handingOver_) break;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
      failed_ = true;
      break;
    }
    input_->io->armDeadline(options_.timeoutUs * 1000);
    const int rc = av_read_frame(ctx, packet);
    input_->io->disarmDeadline();
    if (rc < 0) {
      av_packet_free(&packet);
      if (rc != AVERROR_EOF && !stopping_) failed_ = true;
      break;
    }
    if (packet->stream_index != input_->videoIndex && packet->stream_index != input_->audioIndex) {
      av_packet_free(&packet);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  done_ = true;
}

const AVPacket* HlsVariantReader::peek() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.empty() ? nullptr : packets_.front();
}

AVPacket* HlsVariantReader::take() {
  AVPacket* packet = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.empty()) return nullptr;
    packet = packets_.front();
    packets_.pop_front();
  }
  cond_.notify_all();
  return packet;
}

std::unique_ptr<OpenInput> HlsVariantReader::handOver(std::deque<AVPacket*>* waiting) {
  handingOver_ = true;
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!opened_ || failed_) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  for (AVPacket* p : packets_) waiting->push_back(p);
  packets_.clear();
  return std::move(input_);
}

}  // namespace orvan::internal
