#include "platform/decompression_session.h"

#include <atomic>
#include <mutex>

#include "platform/linux/ffmpeg_decompression_session.h"

namespace orvan::internal {
namespace {

bool ValidNalLengthSize(int size) { return size == 1 || size == 2 || size == 4; }

int CreateDescription(VideoCodecKind codec, size_t count, const uint8_t* const* sets, const size_t* sizes,
                      int nalLengthSize, std::shared_ptr<const VideoFormatDescription>& out) {
  out.reset();
  if (count == 0 || sets == nullptr || sizes == nullptr || !ValidNalLengthSize(nalLengthSize)) {
    return kFormatDescriptionInvalidParameter;
  }
  const bool hevc = codec == VideoCodecKind::kHevc;
  std::vector<NalBytes> copies;
  bool seen[4] = {false, false, false, false};
  for (size_t i = 0; i < count; ++i) {
    if (sets[i] == nullptr || sizes[i] == 0) return kFormatDescriptionInvalidParameter;
    seen[static_cast<int>(ClassifyParameterSet(hevc, sets[i], sizes[i]))] = true;
    copies.emplace_back(sets[i], sets[i] + sizes[i]);
  }
  const bool complete = seen[static_cast<int>(ParameterSetKind::kSps)] &&
                        seen[static_cast<int>(ParameterSetKind::kPps)] &&
                        (!hevc || seen[static_cast<int>(ParameterSetKind::kVps)]);
  if (!complete) return kFormatDescriptionInvalidParameter;
  NalBytes record = hevc ? BuildHvcC(copies, nalLengthSize) : BuildAvcC(copies, nalLengthSize);
  if (record.empty()) return kFormatDescriptionInvalidParameter;
  out = std::make_shared<VideoFormatDescription>(codec, nalLengthSize, std::move(copies), std::move(record));
  return kDecodeStatusOk;
}

struct FaultHookSlot {
  std::mutex mutex;
  DecompressionFaultHook hook;
  std::atomic<bool> set{false};
};

FaultHookSlot& FaultHook() {
  static FaultHookSlot* slot = new FaultHookSlot();
  return *slot;
}

}  // namespace

VideoFormatDescription::VideoFormatDescription(VideoCodecKind codec, int nalLengthSize,
                                               std::vector<NalBytes> parameterSets, NalBytes configurationRecord)
    : codec_(codec),
      nalLengthSize_(nalLengthSize),
      parameterSets_(std::move(parameterSets)),
      configurationRecord_(std::move(configurationRecord)) {}

int CreateVideoFormatDescriptionFromH264ParameterSets(size_t count, const uint8_t* const* sets,
                                                      const size_t* sizes, int nalLengthSize,
                                                      std::shared_ptr<const VideoFormatDescription>& out) {
  return CreateDescription(VideoCodecKind::kH264, count, sets, sizes, nalLengthSize, out);
}

int CreateVideoFormatDescriptionFromHEVCParameterSets(size_t count, const uint8_t* const* sets,
                                                      const size_t* sizes, int nalLengthSize,
                                                      std::shared_ptr<const VideoFormatDescription>& out) {
  return CreateDescription(VideoCodecKind::kHevc, count, sets, sizes, nalLengthSize, out);
}

int DecompressionSession::Create(std::shared_ptr<const VideoFormatDescription> format,
                                 const DecompressionSessionOptions& options, DecompressionOutputCallback callback,
                                 std::unique_ptr<DecompressionSession>& out) {
  out.reset();
  if (!format || !callback) return kVTParameterErr;
  return CreateFfmpegDecompressionSession(std::move(format), options, std::move(callback), out);
}

void SetDecompressionFaultHook(DecompressionFaultHook hook) {
  FaultHookSlot& slot = FaultHook();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.set = static_cast<bool>(hook);
  slot.hook = std::move(hook);
}

int DecompressionFaultStatus(const VideoFormatDescription& format) {
  FaultHookSlot& slot = FaultHook();
  if (!slot.set.load(std::memory_order_acquire)) return kDecodeStatusOk;
  DecompressionFaultHook hook;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    hook = slot.hook;
  }
  return hook ? hook(format) : kDecodeStatusOk;
}

}  // namespace orvan::internal
