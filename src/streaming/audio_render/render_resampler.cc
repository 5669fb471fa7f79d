#include "streaming/audio_render/render_resampler.h"

#include "rtc_base/logging.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvan::internal {

RenderResampler::~RenderResampler() { reset(); }

void RenderResampler::reset() {
  if (context_ != nullptr) swr_free(&context_);
  inRate_ = inChannels_ = outRate_ = outChannels_ = 0;
}

bool RenderResampler::convert(const char* tag, const int16_t* in, int frames, int inRate,
                              int inChannels, int outRate, int outChannels,
                              std::vector<int16_t>& out) {
  out.clear();
  if (context_ == nullptr || inRate != inRate_ || inChannels != inChannels_ ||
      outRate != outRate_ || outChannels != outChannels_) {
    reset();
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* context = nullptr;
    int rc = swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout,
                                 AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
    if (rc >= 0 && context != nullptr) rc = swr_init(context);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0 || context == nullptr) {
      RTC_LOG(LS_ERROR) << tag << ": swr_init failed " << inRate << "Hz/" << inChannels << "ch -> "
                        << outRate << "Hz/" << outChannels << "ch (rc=" << rc << ")";
      if (context != nullptr) swr_free(&context);
      return false;
    }
    context_ = context;
    inRate_ = inRate;
    inChannels_ = inChannels;
    outRate_ = outRate;
    outChannels_ = outChannels;
  }
  const int64_t capacity = av_rescale_rnd(swr_get_delay(context_, inRate) + frames, outRate,
                                          inRate, AV_ROUND_UP);
  out.resize(static_cast<size_t>(capacity) * static_cast<size_t>(outChannels));
  uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
  const int produced =
      swr_convert(context_, outPlanes, static_cast<int>(capacity), inPlanes, frames);
  if (produced < 0) {
    RTC_LOG(LS_ERROR) << tag << ": swr_convert failed (" << produced << ")";
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(produced) * static_cast<size_t>(outChannels));
  return true;
}

}  // namespace orvan::internal
