#include "platform/fake_camera_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/video_frame.h"

namespace orvan::internal {
namespace {

constexpr const char* kFilePrefix = "file:";
constexpr double kDefaultRate = 30;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

bool ParseSize(const std::string& text, CameraSize* size) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  try {
    size_t used = 0;
    size->width = std::stoi(text.substr(0, x), &used);
    if (used != x) return false;
    size->height = std::stoi(text.substr(x + 1), &used);
    if (used != text.size() - x - 1) return false;
  } catch (...) {
    return false;
  }
  return size->width >= 2 && size->height >= 2 && size->width <= 7680 && size->height <= 4320;
}

bool ParseRange(const std::string& text, FrameRateRange* range) {
  const size_t dash = text.find('-');
  try {
    range->minFps = std::stod(text.substr(0, dash));
    range->maxFps = dash == std::string::npos ? range->minFps : std::stod(text.substr(dash + 1));
  } catch (...) {
    return false;
  }
  return range->minFps > 0 && range->maxFps >= range->minFps && range->maxFps <= 240;
}

}  // namespace

void FillCameraTestPattern(uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v, int strideV, int width,
                           int height) {
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const bool block = col >= width / 8 && col < width / 4 && row >= height / 8 && row < height / 4;
      y[row * strideY + col] = static_cast<uint8_t>(block ? 220 : 30 + (col * 160) / width + (row * 30) / height);
    }
  }
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  for (int row = 0; row < chromaHeight; ++row) {
    for (int col = 0; col < chromaWidth; ++col) {
      u[row * strideU + col] = static_cast<uint8_t>(80 + (row * 100) / chromaHeight);
      v[row * strideV + col] = static_cast<uint8_t>(180 - (col * 100) / chromaWidth);
    }
  }
}

struct FakeCameraBackend::Shared {
  mutable std::mutex mutex;
  std::vector<FakeCameraSpec> cameras;
  std::vector<std::weak_ptr<std::atomic<bool>>> unplugFlags;  // by open device
  std::vector<std::string> unplugIds;
  std::atomic<int64_t> frames{0};
};

// Streams on a thread of its own at the configured rate.
class FakeCameraBackend::Device : public ICameraDevice {
 public:
  Device(FakeCameraSpec spec, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> unplugged)
      : spec_(std::move(spec)), shared_(std::move(shared)), unplugged_(std::move(unplugged)) {}
  ~Device() override { stop(); }

  const std::string& id() const override { return spec_.id; }
  const std::string& name() const override { return spec_.name; }
  std::vector<CameraMode> modes() const override { return spec_.modes; }

  int32_t configure(CameraSize size, double fps, std::string* message) override {
    if (unplugged_->load()) {
      *message = "camera disconnected";
      return CAMERA_ERROR_DEVICE_LOST;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = size;
    rate_ = fps > 0 ? fps : kDefaultRate;
    return 0;
  }

  int32_t start(FrameSink frames, LostSink lost, std::string* message) override {
    stop();
    if (unplugged_->load()) {
      *message = "camera disconnected";
      return CAMERA_ERROR_DEVICE_LOST;
    }
    std::vector<uint8_t> file;
    if (!spec_.file.empty()) {
      std::ifstream in(spec_.file, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in.good() && file.empty()) {
        *message = "cannot read " + spec_.file;
        return CAMERA_ERROR_CAPTURE_FAILED;
      }
    }
    running_ = true;
    thread_ = std::thread([this, frames = std::move(frames), lost = std::move(lost), file = std::move(file)] {
      run(frames, lost, file);
    });
    return 0;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const FrameSink& frames, const LostSink& lost, const std::vector<uint8_t>& file) {
    CameraSize size;
    double rate = kDefaultRate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size = size_;
      rate = rate_;
    }
    if (size.width < 2 || size.height < 2) size = spec_.modes.empty() ? CameraSize{640, 360} : spec_.modes[0].size;
    const int w = size.width;
    const int h = size.height;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const size_t pictureBytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
    std::vector<uint8_t> pattern(pictureBytes);
    FillCameraTestPattern(pattern.data(), w, pattern.data() + w * h, cw, pattern.data() + w * h + cw * ch, cw, w, h);
    const size_t filePictures = file.size() / pictureBytes;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(rate, 1.0)));
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0;; ++n) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, next, [this] { return !running_; });
        if (!running_) return;
      }
      next += period;
      if (unplugged_->load()) {
        lost(CAMERA_ERROR_DEVICE_LOST, "camera disconnected");
        return;
      }
      const uint8_t* picture =
          filePictures > 0 ? file.data() + (static_cast<size_t>(n) % filePictures) * pictureBytes : pattern.data();
      const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
      auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, w, h, nowNs, 0);
      frame->setDataY(picture, w);
      frame->setDataU(picture + w * h, cw);
      frame->setDataV(picture + w * h + cw * ch, cw);
      shared_->frames.fetch_add(1);
      frames(frame);
    }
  }

  const FakeCameraSpec spec_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<std::atomic<bool>> unplugged_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  CameraSize size_;
  double rate_ = kDefaultRate;
  std::thread thread_;
};

FakeCameraBackend::FakeCameraBackend() : shared_(std::make_shared<Shared>()) {}

FakeCameraBackend::~FakeCameraBackend() = default;

std::shared_ptr<FakeCameraBackend> FakeCameraBackend::FromDescription(const std::string& text, std::string* error) {
  auto backend = std::make_shared<FakeCameraBackend>();
  for (const std::string& entry : Split(text, ';')) {
    if (entry.empty()) continue;
    const std::vector<std::string> fields = Split(entry, '|');
    if (fields.size() < 4 || fields.size() > 6 || fields[0].empty()) {
      *error = "a fake camera needs id|name|sizes|rates[|source[|fault]]: \"" + entry + "\"";
      return nullptr;
    }
    FakeCameraSpec spec;
    spec.id = fields[0];
    spec.name = fields[1].empty() ? fields[0] : fields[1];
    FrameRateRange range;
    if (!ParseRange(fields[3], &range)) {
      *error = "bad frame-rate range \"" + fields[3] + "\"";
      return nullptr;
    }
    for (const std::string& sizeText : Split(fields[2], ',')) {
      CameraMode mode;
      if (!ParseSize(sizeText, &mode.size)) {
        *error = "bad size \"" + sizeText + "\"";
        return nullptr;
      }
      mode.rates = {range};
      spec.modes.push_back(mode);
    }
    if (spec.modes.empty()) {
      *error = "no sizes for \"" + spec.id + "\"";
      return nullptr;
    }
    if (fields.size() >= 5 && fields[4] != "pattern" && !fields[4].empty()) {
      if (fields[4].rfind(kFilePrefix, 0) != 0) {
        *error = "the source is \"pattern\" or \"file:PATH\", not \"" + fields[4] + "\"";
        return nullptr;
      }
      spec.file = fields[4].substr(std::string(kFilePrefix).size());
    }
    if (fields.size() == 6) {
      if (fields[5] == "busy") {
        spec.openError = CAMERA_ERROR_DEVICE_BUSY;
      } else if (fields[5] == "denied") {
        spec.openError = CAMERA_ERROR_PERMISSION_DENIED;
      } else if (!fields[5].empty()) {
        *error = "the fault is \"busy\" or \"denied\", not \"" + fields[5] + "\"";
        return nullptr;
      }
    }
    backend->addCamera(std::move(spec));
  }
  return backend;
}

void FakeCameraBackend::addCamera(FakeCameraSpec spec) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->cameras.push_back(std::move(spec));
}

void FakeCameraBackend::removeCamera(const std::string& id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto& cameras = shared_->cameras;
  cameras.erase(std::remove_if(cameras.begin(), cameras.end(), [&](const FakeCameraSpec& c) { return c.id == id; }),
                cameras.end());
  for (size_t i = 0; i < shared_->unplugIds.size(); ++i) {
    if (shared_->unplugIds[i] != id) continue;
    if (auto flag = shared_->unplugFlags[i].lock()) flag->store(true);
  }
}

void FakeCameraBackend::setOpenError(const std::string& id, int32_t code) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (FakeCameraSpec& camera : shared_->cameras) {
    if (camera.id == id) camera.openError = code;
  }
}

int64_t FakeCameraBackend::framesDelivered() const { return shared_->frames.load(); }

std::vector<CameraInfo> FakeCameraBackend::cameras() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<CameraInfo> list;
  bool anyDefault = false;
  for (const FakeCameraSpec& camera : shared_->cameras) anyDefault = anyDefault || camera.isDefault;
  for (const FakeCameraSpec& camera : shared_->cameras) {
    list.push_back({camera.id, camera.name, CAMERA_FACING_FRONT, anyDefault ? camera.isDefault : list.empty()});
  }
  return list;
}

std::unique_ptr<ICameraDevice> FakeCameraBackend::open(const std::string& id, int32_t* error, std::string* message) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const FakeCameraSpec& camera : shared_->cameras) {
    if (camera.id != id) continue;
    if (camera.openError != 0) {
      *error = camera.openError;
      *message = camera.openError == CAMERA_ERROR_DEVICE_BUSY ? "camera is in use by another application"
                                                              : "not allowed to use the camera";
      return nullptr;
    }
    auto unplugged = std::make_shared<std::atomic<bool>>(false);
    shared_->unplugIds.push_back(id);
    shared_->unplugFlags.push_back(unplugged);
    return std::make_unique<Device>(camera, shared_, unplugged);
  }
  *error = CAMERA_ERROR_DEVICE_LOST;
  *message = "no camera \"" + id + "\"";
  return nullptr;
}

}  // namespace orvan::internal
