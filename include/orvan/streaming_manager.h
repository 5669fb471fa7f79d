// The streaming manager: one live push (RTMP or WHIP) with its video source,
// the RTMP audio path, and named push sessions. Created per streaming handle
// by the C interface; usable directly from C++.
#ifndef ORVAN_STREAMING_MANAGER_H_
#define ORVAN_STREAMING_MANAGER_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvan/audio_frame.h"
#include "orvan/beauty_engine.h"
#include "orvan/engine_types.h"
#include "orvan/streaming_types.h"
#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"
#include "orvan/video_source_config.h"

namespace orvan {

// The state of a named push session.
enum class SessionState : int32_t {
  IDLE = 0,
  INITIALIZED = 1,
  PREVIEWING = 2,
  STREAMING = 3,
  RECONNECTING = 4,
  FAILED = 5,
};

// "IDLE" ... "FAILED"; "UNKNOWN" for any other value.
const char* SessionStateName(SessionState state);

// Where the pushed video comes from.
enum class PushVideoSource : int32_t {
  NONE = 0,
  SCREEN = 1,  // a screen captured by the SDK
  CUSTOM = 2,  // frames the application hands to pushVideoFrame
  CAMERA = 3,  // the selected camera (a fake one where ORVAN_FAKE_CAMERAS says so)
  WINDOW = 4,  // one top-level window
  BITMAP = 5,  // a still picture of the application (setBitmapAsVideoSource)
};

struct ScreenSourceConfig {
  int32_t screenId = 0;
  int32_t width = 0;  // 0: the screen's own size
  int32_t height = 0;
  int32_t fps = 30;
  bool captureCursor = true;
  // Capture region, in force when regionWidth and regionHeight are >= 1.
  int32_t regionX = 0;
  int32_t regionY = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
};

// One top-level window the manager can capture.
struct CaptureWindowInfo {
  uint64_t windowId = 0;  // the handle startWindowCapture takes, as a pointer
  std::string title;
  std::string appName;
  int32_t processId = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool listed = true;  // the lister's two flags, copied as they are
  bool minimized = false;
};

struct StreamingSessionConfig {
  std::string sessionId;
  PushVideoSource videoSource = PushVideoSource::CUSTOM;
  ScreenSourceConfig screen;
  StreamConfig streamConfig;
};

// Events of the manager. onStateUpdate, onError and onStats run on the
// manager's listener thread "orvan-listener-cb", one at a time in the order
// they were posted; onScreenCaptureFrame runs on the capture thread.
class IStreamingListener {
 public:
  virtual ~IStreamingListener() = default;
  virtual void onStateUpdate(StreamingState state, const std::string& message,
                             const std::map<std::string, std::any>& extra) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onStats(const StreamingStats& stats) {}
  virtual void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame) {}
};

class IStreamingSession;

// Threads: the operations may be called from any application thread; they
// never wait for the network (a start returns at once, its outcome arrives
// as state reports). Do not call release() or destroy the manager from one
// of its listener callbacks.
class IStreamingManager {
 public:
  static std::unique_ptr<IStreamingManager> create();
  static bool initFileLogging(const std::string& directory, int maxSizeMb);
  static void stopFileLogging();
  static std::string getCurrentLogFilePath();

  virtual ~IStreamingManager() = default;

  // 0; 3 already initialized; 900 no publisher for the configured protocol.
  virtual int initialize() = 0;
  virtual void release() = 0;
  // A size other than 0x0 (the source's own) or sides of 2..8192 is refused:
  // the configuration in force stays, and the listener hears an error of
  // code 3 (while the manager is initialized).
  virtual void updateStreamConfig(const StreamConfig& config) = 0;
  virtual StreamConfig getStreamConfig() const = 0;

  // 0 when the start is under way; 2 not initialized; 5 already streaming or
  // starting.
  virtual int startStreaming() = 0;
  virtual void stopStreaming() = 0;
  virtual bool isStreaming() const = 0;
  virtual StreamingState getStreamingState() const = 0;
  virtual bool switchProtocol(StreamingProtocol protocol) = 0;
  virtual StreamingProtocol getCurrentProtocol() const = 0;

  // Video sources. A screen: 0 on success, else a negative code.
  virtual int startScreenCapture(const ScreenSourceConfig& config) = 0;
  // Stops a screen or window source and goes back to the camera; true when
  // the camera runs again.
  virtual bool stopScreenCapture() = 0;
  // Stops a screen or window source only; true (also when none ran).
  virtual bool stopScreenCaptureSource() = 0;
  // The camera at 1280x720, 30 fps; `facing` 0 front, 1 back. 0; 2 not
  // initialized; 200 no camera could be opened; 201 it did not start.
  virtual int startCamera(int facing) = 0;
  // Replaces the video source while preview and push go on: a camera, a
  // screen, a window (windowHandle), the last still picture given to
  // setBitmapAsVideoSource (BITMAP) or the application's frames (CUSTOM).
  // A new camera, screen or window starts while the old source still feeds
  // the push and takes over at its first frame (or after 3 s without one);
  // when it cannot be made or started the old source goes on. 0; 1 an
  // unknown type, a null window or no still picture yet; 2 not initialized;
  // 6 another switch is under way; 900 the new source could not be made or
  // started.
  virtual int switchVideoSource(const VideoSourceConfig& config) = 0;
  // One window (a CaptureWindowInfo::windowId as a pointer), at its own size unless
  // `capture` gives one. 0; 1 null window; negative: not captured.
  virtual int startWindowCapture(void* window, const ScreenSourceConfig& capture) = 0;
  virtual std::vector<ScreenInfo> getAvailableScreens() = 0;
  virtual std::vector<CaptureWindowInfo> getAvailableWindows(bool includeMinimized) = 0;
  // Local preview of the pushed video on the SDK's renderer for `view` (a
  // NativeX11View*). 0; 1 null view; 2 not initialized; 201 no renderer.
  virtual int startPreview(void* view) = 0;
  virtual void stopPreview() = 0;
  // Custom frames: the application calls pushVideoFrame from any one thread.
  virtual int useCustomVideoSource() = 0;
  virtual bool pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual PushVideoSource getCurrentVideoSource() const = 0;
  virtual bool isPreviewing() const = 0;

  // Camera and picture controls; each applies at once, also during a push
  // (which goes on; over RTMP a new picture size reconnects once).
  // The next listed camera, facing the other way: 0; 2 not initialized; 200
  // the camera is not the source or there is no other camera (an error
  // "Failed to switch camera" is reported too).
  virtual int switchCamera() = 0;
  // 0 front, 1 back.
  virtual int getCameraFacing() const = 0;
  // A quarter turn clockwise of the published picture (its width and height
  // swap); four turns come back to the start.
  virtual void switchOrientation() = 0;
  // The published turn, 0, 90, 180 or 270.
  virtual int getStreamRotation() const = 0;
  // The published picture size: 0; 1 a side outside 2..8192; 2 not
  // initialized; 900 the publisher refused it (the size is kept for the next
  // push).
  virtual int changeResolution(int width, int height) = 0;
  // Mirrors of the local preview only (its vertical flag is kept, not drawn).
  virtual void setPreviewMirror(bool horizontal, bool vertical) = 0;
  // Mirrors of the published picture (the preview shows them too).
  virtual void setStreamMirror(bool horizontal, bool vertical) = 0;
  virtual void setPreviewScaleMode(VideoScaleMode mode) = 0;
  // Degrees clockwise, of the local preview only; stored as 0..359.
  virtual void setPreviewRotation(int degrees) = 0;
  // A still picture as the video source: width x height pixels of 4 bytes
  // (blue, green, red, alpha), rows packed, copied before this returns.
  // False before initialize or for a bitmap that is refused (null, a side
  // outside 1..8192).
  virtual bool setBitmapAsVideoSource(const void* bgra, int width, int height) = 0;
  // Back to the camera from a bitmap, screen or window source. 0 (also when
  // the camera is the source already); 2 not initialized; 200 no camera could
  // be opened; 201 it did not start (the running source goes on).
  virtual int restoreCameraVideoSource() = 0;

  // Beauty: the SDK's engine unless the application sets its own (not
  // owned; it must outlive the manager or be replaced first). Null goes back
  // to the SDK's engine. Enabled and level apply to the engine in use.
  virtual void setBeautyEngine(IBeautyEngine* engine) = 0;
  virtual void setBeautyEnabled(bool enabled) = 0;
  virtual bool isBeautyEnabled() const = 0;
  // 0..1 (clamped); 0.5 at start.
  virtual void setBeautyLevel(float level) = 0;
  virtual float getBeautyLevel() const = 0;

  // Audio: with AUDIO_SOURCE_CUSTOM the application hands its PCM to
  // pushAudioFrame (any rate and channel count the encoder was opened with:
  // 48 kHz; stereo for AAC).
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual bool isAudioEnabled() const = 0;
  virtual void setAudioSourceType(AudioSourceType type) = 0;
  virtual AudioSourceType getAudioSourceType() const = 0;
  virtual void pushAudioFrame(const AudioFrame& frame) = 0;
  // Microphones (`input`) or speakers, in the system's order.
  virtual std::vector<AudioDeviceInfo> getAvailableAudioDevices(bool input) = 0;
  // The process's recording device (empty: the system default): every
  // manager and the engine capture it from now on, a running capture
  // switching in place. 0; 1 an unknown
  // device (nothing changed); 2 applied but muted by the system; 3 applied,
  // but a consumer did not switch.
  virtual int setAudioDevice(const std::string& deviceId) = 0;
  // The capture's volume, clamped to 0..1 (1 at start); applied to a
  // running capture at once.
  virtual void setAudioCaptureVolume(float volume) = 0;
  virtual float getAudioCaptureVolume() const = 0;
  // Audio preview: while the video preview runs, the captured (or the
  // application's) audio also plays on the selected playback device.
  virtual void setAudioPreviewEnabled(bool enabled) = 0;
  virtual bool isAudioPreviewEnabled() const = 0;
  virtual void setAudioPreviewMuted(bool muted) = 0;
  virtual bool isAudioPreviewMuted() const = 0;
  virtual void setAudioPreviewVolume(float volume) = 0;
  virtual float getAudioPreviewVolume() const = 0;

  // Hex text; 0 accepted, 1 refused (not hex, odd length, over 64 bytes).
  virtual int setXorKey(const std::string& hexKey) = 0;
  virtual std::string getXorKey() const = 0;
  virtual void setVideoBitrate(int kbps) = 0;

  // Null for an id in use or a session that could not be set up (a size
  // updateStreamConfig refuses among them).
  virtual std::shared_ptr<IStreamingSession> createSession(const StreamingSessionConfig& config) = 0;
  virtual std::shared_ptr<IStreamingSession> getSession(const std::string& id) = 0;
  virtual void removeSession(const std::string& id) = 0;
  virtual std::vector<std::shared_ptr<IStreamingSession>> getAllSessions() = 0;

  virtual void onPause() = 0;
  virtual void onResume() = 0;
  // Null stops delivery at once, also of events already queued.
  virtual void setStreamingListener(IStreamingListener* listener) = 0;
  virtual StreamingStats getStats() const = 0;
};

// Events of one named session, one at a time in the order they happened, on
// the session's own thread "orvan-session-cb". Error codes are the session's
// own: 104 connection, 300 URL, 201 preview and camera, 900 anything else.
class IStreamingSessionListener {
 public:
  virtual ~IStreamingSessionListener() = default;
  virtual void onSessionStateChanged(const std::string& sessionId, SessionState state) = 0;
  virtual void onSessionError(const std::string& sessionId, int code, const std::string& message) = 0;
  // A switchVideoSource completed; `type` is the new source's.
  virtual void onVideoSourceChanged(const std::string& sessionId, VideoSourceType type) {}
  // A statistics report of the session's publisher.
  virtual void onStats(const std::string& sessionId, const StreamingStats& stats) {}
};

// A named push with its own publisher, video source and local preview, on
// the configuration it was created with. Its source runs while it previews or
// streams (the application's frames are taken at any time). Threads: as the
// manager.
class IStreamingSession {
 public:
  virtual ~IStreamingSession() = default;
  virtual std::string getSessionId() const = 0;
  virtual SessionState getState() const = 0;
  // 0 success; -1 not in a state that allows it or the publisher refused.
  virtual int startStreaming() = 0;
  virtual int stopStreaming() = 0;
  virtual bool pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  // A size updateStreamConfig refuses is refused here too: the configuration
  // stays, and the listener hears error 900.
  virtual void updateConfig(const StreamConfig& config) = 0;
  virtual StreamConfig getConfig() const = 0;
  virtual StreamingStats getStats() const = 0;
  virtual void setListener(std::shared_ptr<IStreamingSessionListener> listener) = 0;

  // The source in force, or the one the preview or the push will start: a
  // SCREEN session starts on its screen, a CUSTOM one on the application's
  // frames.
  virtual VideoSourceType getVideoSourceType() const = 0;
  virtual VideoSourceConfig getVideoSourceConfig() const = 0;
  // Replaces the session's video source, as IStreamingManager::switchVideoSource
  // does the manager's: a new camera, screen or window starts while the old
  // source still feeds the preview and the push and takes over at its first
  // frame (or after 3 s without one); when it cannot be made or started the
  // old source goes on. onVideoSourceChanged follows a success. 0; 1 an
  // unknown type, a null window or no still picture yet
  // (setBitmapAsVideoSource); 2 not initialized; 6 another switch is under
  // way; 900 the new source could not be made or started.
  virtual int switchVideoSource(const VideoSourceConfig& config) = 0;
  // A still picture as the source, as IStreamingManager::setBitmapAsVideoSource:
  // width x height BGRA pixels, rows packed, copied before this returns. False
  // for a refused bitmap (null, a side outside 1..8192).
  virtual bool setBitmapAsVideoSource(const void* bgra, int width, int height) = 0;
  // Local preview on the SDK's renderer for `view` (a native view, as the
  // manager's startPreview); null runs the source without drawing it. 0 (also
  // when already previewing); 6 not initialized; 900 no renderer for the view
  // or the source did not start.
  virtual int startPreview(void* view) = 0;
  virtual void stopPreview() = 0;
  virtual bool isPreviewing() const = 0;
  // Mirrors of the local preview only (the vertical flag is kept, not drawn).
  virtual void setPreviewMirror(bool horizontal, bool vertical) = 0;
  // Mirrors of the published picture (the preview shows them too).
  virtual void setStreamMirror(bool horizontal, bool vertical) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual bool isAudioEnabled() const = 0;
  // The publisher's video rate in kbit/s, also kept for the next push;
  // below 1 is ignored.
  virtual void setVideoBitrate(int kbps) = 0;
};

}  // namespace orvan

#endif  // ORVAN_STREAMING_MANAGER_H_
