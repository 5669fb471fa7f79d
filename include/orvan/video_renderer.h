// Where the engine draws local and remote video.
#ifndef ORVAN_VIDEO_RENDERER_H_
#define ORVAN_VIDEO_RENDERER_H_

namespace orvan {

// A renderer is shared between the application and the engine
// (std::shared_ptr); the engine holds it only while it is attached.
class IVideoRenderer {
 public:
  virtual ~IVideoRenderer() = default;
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_RENDERER_H_
