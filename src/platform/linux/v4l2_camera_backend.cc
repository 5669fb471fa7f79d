#include "platform/linux/v4l2_camera_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/video_frame.h"
#include "internal/webrtc_compat.h"
#include "platform/linux/poll_wake.h"

namespace orvan::internal {
namespace {

constexpr const char* kLogTag = "V4l2CameraBackend";
constexpr const char* kNodePrefix = "video";
constexpr int kBufferCount = 4;
constexpr int kPollTimeoutMs = 200;

int Xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = v4l2_ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

int32_t ErrorOfErrno(int error) {
  switch (error) {
    case EBUSY:
      return CAMERA_ERROR_DEVICE_BUSY;
    case EACCES:
    case EPERM:
      return CAMERA_ERROR_PERMISSION_DENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return CAMERA_ERROR_DEVICE_LOST;
    default:
      return CAMERA_ERROR_CAPTURE_FAILED;
  }
}

bool IsCaptureDevice(const v4l2_capability& caps) {
  const uint32_t offered = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
  return (offered & V4L2_CAP_VIDEO_CAPTURE) != 0 && (offered & V4L2_CAP_STREAMING) != 0;
}

// Opens `path` and checks it is a V4L2 capture device; -1 with `error` and
// `message` set otherwise.
int OpenCaptureNode(const std::string& path, int32_t* error, std::string* message) {
  const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOTTY) {
    // libv4l2 asks for the capabilities itself; a node without them is no device of ours.
    *error = CAMERA_ERROR_CAPTURE_FAILED;
    *message = path + " is not a V4L2 video capture device";
    return -1;
  }
  if (fd < 0) {
    *error = ErrorOfErrno(errno);
    *message = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  v4l2_capability caps{};
  if (Xioctl(fd, VIDIOC_QUERYCAP, &caps) != 0 || !IsCaptureDevice(caps)) {
    *error = CAMERA_ERROR_CAPTURE_FAILED;
    *message = path + " is not a V4L2 video capture device";
    v4l2_close(fd);
    return -1;
  }
  return fd;
}

std::vector<FrameRateRange> RatesOf(int fd, uint32_t format, uint32_t width, uint32_t height) {
  std::vector<FrameRateRange> rates;
  v4l2_frmivalenum interval{};
  interval.pixel_format = format;
  interval.width = width;
  interval.height = height;
  for (interval.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const v4l2_fract& f = interval.discrete;
      if (f.numerator == 0) continue;
      const double fps = static_cast<double>(f.denominator) / f.numerator;
      rates.push_back({fps, fps});
    } else {
      const v4l2_fract& slow = interval.stepwise.max;
      const v4l2_fract& fast = interval.stepwise.min;
      if (slow.numerator == 0 || fast.numerator == 0) break;
      rates.push_back({static_cast<double>(slow.denominator) / slow.numerator,
                       static_cast<double>(fast.denominator) / fast.numerator});
      break;
    }
  }
  return rates;
}

// Every size of every format, once, smallest area first; libv4l2 converts
// whatever the camera sends into I420.
std::vector<CameraMode> ModesOf(int fd) {
  std::vector<CameraMode> modes;
  v4l2_fmtdesc format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (format.index = 0; Xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = format.pixelformat;
    for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
        // A continuous range: offer its largest size.
        CameraMode mode{{static_cast<int32_t>(size.stepwise.max_width), static_cast<int32_t>(size.stepwise.max_height)},
                        RatesOf(fd, format.pixelformat, size.stepwise.max_width, size.stepwise.max_height)};
        modes.push_back(mode);
        break;
      }
      CameraMode mode{{static_cast<int32_t>(size.discrete.width), static_cast<int32_t>(size.discrete.height)},
                      RatesOf(fd, format.pixelformat, size.discrete.width, size.discrete.height)};
      auto known = std::find_if(modes.begin(), modes.end(), [&](const CameraMode& m) { return m.size == mode.size; });
      if (known == modes.end()) {
        modes.push_back(mode);
      } else {
        known->rates.insert(known->rates.end(), mode.rates.begin(), mode.rates.end());
      }
    }
  }
  std::stable_sort(modes.begin(), modes.end(), [](const CameraMode& a, const CameraMode& b) {
    return static_cast<int64_t>(a.size.width) * a.size.height < static_cast<int64_t>(b.size.width) * b.size.height;
  });
  return modes;
}

}  // namespace

// One open node; streams I420 through mmap buffers on its own thread.
class V4l2CameraBackend::Device : public ICameraDevice {
 public:
  Device(int fd, std::string id, std::string name) : fd_(fd), id_(std::move(id)), name_(std::move(name)) {
    modes_ = ModesOf(fd_);
  }
  ~Device() override {
    stop();
    v4l2_close(fd_);
  }

  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  std::vector<CameraMode> modes() const override { return modes_; }

  int32_t configure(CameraSize size, double fps, std::string* message) override {
    if (!streaming_) {
      v4l2_format format{};
      format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      format.fmt.pix.width = static_cast<uint32_t>(size.width);
      format.fmt.pix.height = static_cast<uint32_t>(size.height);
      format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
      format.fmt.pix.field = V4L2_FIELD_NONE;
      if (Xioctl(fd_, VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
        *message = std::string("cannot set I420 at the size: ") + std::strerror(errno);
        return ErrorOfErrno(errno);
      }
      width_ = static_cast<int>(format.fmt.pix.width);
      height_ = static_cast<int>(format.fmt.pix.height);
      stride_ = static_cast<int>(format.fmt.pix.bytesperline);
    }
    if (fps > 0) {
      v4l2_streamparm parameters{};
      parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parameters.parm.capture.timeperframe.numerator = 1000;
      parameters.parm.capture.timeperframe.denominator = static_cast<uint32_t>(fps * 1000);
      // Cameras without a settable rate keep their own: not an error.
      Xioctl(fd_, VIDIOC_S_PARM, &parameters);
    }
    return 0;
  }

  int32_t start(FrameSink frames, LostSink lost, std::string* message) override {
    stop();
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) {
      *message = std::string("no capture buffers: ") + std::strerror(errno);
      return ErrorOfErrno(errno);
    }
    buffers_.clear();
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (Xioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) break;
      void* data = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (data == MAP_FAILED) break;
      buffers_.push_back({data, buffer.length});
      Xioctl(fd_, VIDIOC_QBUF, &buffer);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (buffers_.size() != request.count || Xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
      *message = std::string("cannot start streaming: ") + std::strerror(errno);
      const int32_t code = ErrorOfErrno(errno);
      unmap();
      return code;
    }
    streaming_ = true;
    running_.store(true);
    thread_ = std::thread([this, frames = std::move(frames), lost = std::move(lost)] { run(frames, lost); });
    return 0;
  }

  void stop() override {
    running_.store(false);
    // The thread waits for the next frame: it ends now, not a frame later.
    stopWake_.wake();
    if (thread_.joinable()) thread_.join();
    stopWake_.rearm();
    if (!streaming_) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(fd_, VIDIOC_STREAMOFF, &type);
    unmap();
    streaming_ = false;
  }

 private:
  struct Mapping {
    void* data;
    size_t length;
  };

  void unmap() {
    for (const Mapping& m : buffers_) v4l2_munmap(m.data, m.length);
    buffers_.clear();
    v4l2_requestbuffers release{};
    release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    release.memory = V4L2_MEMORY_MMAP;
    Xioctl(fd_, VIDIOC_REQBUFS, &release);
  }

  void run(const FrameSink& frames, const LostSink& lost) {
    const int w = width_;
    const int h = height_;
    const int strideY = stride_ > 0 ? stride_ : w;
    const int chromaStride = strideY / 2;
    const int chromaHeight = (h + 1) / 2;
    while (running_.load()) {
      if (stopWake_.wait(fd_, kPollTimeoutMs) != PollWake::Outcome::kReady) continue;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (Xioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        if (errno == EAGAIN) continue;
        lost(errno == ENODEV ? CAMERA_ERROR_DEVICE_LOST : CAMERA_ERROR_CAPTURE_FAILED,
             errno == ENODEV ? "camera disconnected" : std::string("capture failed: ") + std::strerror(errno));
        return;
      }
      const auto* data = static_cast<const uint8_t*>(buffers_[buffer.index].data);
      const size_t needed = static_cast<size_t>(strideY) * h + 2 * static_cast<size_t>(chromaStride) * chromaHeight;
      if (buffer.bytesused >= needed) {
        const int64_t timestampNs =
            (static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec) * 1000;
        auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, w, h, timestampNs, 0);
        frame->setDataY(data, strideY);
        frame->setDataU(data + static_cast<size_t>(strideY) * h, chromaStride);
        frame->setDataV(data + static_cast<size_t>(strideY) * h + static_cast<size_t>(chromaStride) * chromaHeight,
                        chromaStride);
        frames(frame);
      }
      Xioctl(fd_, VIDIOC_QBUF, &buffer);
    }
  }

  const int fd_;
  const std::string id_;
  const std::string name_;
  std::vector<CameraMode> modes_;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  bool streaming_ = false;
  std::vector<Mapping> buffers_;
  std::atomic<bool> running_{false};
  PollWake stopWake_;
  std::thread thread_;
};

// An inotify watch of the device directory on a thread of its own.
class V4l2CameraBackend::Watch {
 public:
  Watch(int fd, std::function<void()> changed) : fd_(fd), changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() {
    running_.store(false);
    stopWake_.wake();
    thread_.join();
    close(fd_);
  }

 private:
  void run() {
    alignas(inotify_event) char events[4096];
    while (running_.load()) {
      if (stopWake_.wait(fd_, kPollTimeoutMs) != PollWake::Outcome::kReady) continue;
      const ssize_t length = read(fd_, events, sizeof(events));
      bool video = false;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        if (event->len > 0 && std::strncmp(event->name, kNodePrefix, std::strlen(kNodePrefix)) == 0) video = true;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (video) changed_();
    }
  }

  const int fd_;
  const std::function<void()> changed_;
  std::atomic<bool> running_{true};
  PollWake stopWake_;
  std::thread thread_;
};

V4l2CameraBackend::V4l2CameraBackend(std::string devDirectory) : devDirectory_(std::move(devDirectory)) {}

V4l2CameraBackend::~V4l2CameraBackend() = default;

std::vector<CameraInfo> V4l2CameraBackend::cameras() const {
  std::vector<std::string> nodes;
  if (DIR* directory = opendir(devDirectory_.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      if (std::strncmp(entry->d_name, kNodePrefix, std::strlen(kNodePrefix)) == 0) {
        nodes.push_back(devDirectory_ + "/" + entry->d_name);
      }
    }
    closedir(directory);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<CameraInfo> cameras;
  for (const std::string& path : nodes) {
    const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability caps{};
    if (Xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 && IsCaptureDevice(caps)) {
      const std::string name(reinterpret_cast<const char*>(caps.card));
      cameras.push_back({path, name.empty() ? path : name, CAMERA_FACING_FRONT, cameras.empty()});
    }
    v4l2_close(fd);
  }
  return cameras;
}

std::unique_ptr<ICameraDevice> V4l2CameraBackend::open(const std::string& id, int32_t* error, std::string* message) {
  const int fd = OpenCaptureNode(id, error, message);
  if (fd < 0) {
    RTC_LOG(LS_WARNING) << kLogTag << ": " << *message;
    return nullptr;
  }
  v4l2_capability caps{};
  Xioctl(fd, VIDIOC_QUERYCAP, &caps);
  const std::string name(reinterpret_cast<const char*>(caps.card));
  return std::make_unique<Device>(fd, id, name.empty() ? id : name);
}

bool V4l2CameraBackend::watchHotplug(std::function<void()> changed) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (inotify_add_watch(fd, devDirectory_.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
    close(fd);
    return false;
  }
  watch_ = std::make_unique<Watch>(fd, std::move(changed));
  return true;
}

}  // namespace orvan::internal
