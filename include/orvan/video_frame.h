// A video picture as it travels between capturers, the engine and renderers.
#ifndef ORVAN_VIDEO_FRAME_H_
#define ORVAN_VIDEO_FRAME_H_

namespace orvan {

// Frames are shared (std::shared_ptr) and never changed once handed on.
class IVideoFrame {
 public:
  virtual ~IVideoFrame() = default;
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_FRAME_H_
