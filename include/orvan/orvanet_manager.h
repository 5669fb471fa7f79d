// OrvanetManager: one live push session (a streaming handle of the C
// interface) with its video source choice, publishing and callbacks on
// orvan::MainQueue; its static methods are the process-wide settings.
//
// Threads: instance methods are meant for the main thread; the callbacks run
// on orvan::MainQueue. Without a handle (before initialize, after shutdown)
// every method answers false, an empty result or 0.
#ifndef ORVAN_ORVANET_MANAGER_H_
#define ORVAN_ORVANET_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/orvan_rtc_values.h"  // OrvanScreenInfoObjc
#include "orvan/orvan_streaming_c.h"

namespace orvan {

// Bit rates in bits per second; protocol 0 RTMP, any other WHIP.
struct OrvanStreamConfigObjc {
  int protocol = 0;
  std::string host;
  int port = 1935;
  std::string appName;
  std::string streamName;
  std::string streamKey;
  bool useLocalServer = true;
  int width = 1920;
  int height = 1080;
  int fps = 30;
  int videoBitrate = 4000000;
  int audioBitrate = 128000;
  bool enableTarvik = false;
  std::string tarvikAppKey;
  std::string tarvikRsName;
  std::string token;
  std::string nginxT;
  std::string nginxToken;
  int videoCodec = 0;  // 1 H.265
  int audioCodec = 0;  // 1 Opus
};

struct OrvanWindowInfoObjc {
  uint32_t windowId = 0;  // the owning process's id
  void* windowHandle = nullptr;
  std::string title;
  std::string appName;
  int width = 0;
  int height = 0;
};

// A microphone, a speaker or a camera.
struct OrvanAudioDeviceObjc {
  std::string deviceId;
  std::string name;
  bool isDefault = false;
};
using OrvanVideoDeviceObjc = OrvanAudioDeviceObjc;

struct OrvanAudioDeviceEventObjc {
  int type = 0;  // OrvanAudioDeviceEventType
  std::string deviceId;
  std::string name;
  bool isInput = false;
  int state = 0;
  int role = 0;
  // "<OrvanAudioDeviceEventObjc type=T input|output state=S role=R id=I name=N>"
  std::string description() const;
};

struct OrvanAudioDeviceTestStatusObjc {
  bool running = false;
  float peak = 0;
  float rms = 0;
  uint64_t frames = 0;
  int error = 0;
};

// A screen region in pixels of the screen `screenId`.
struct OrvanCaptureRegionObjc {
  int x = 0;
  int y = 0;
  int width = 1280;
  int height = 720;
  uint32_t screenId = 0;
};

class OrvanetManager {
 public:
  // The manager's states: 0 idle (also after a stop), 1 connecting,
  // 2 streaming, 3 reconnecting, 4 failed.
  using StateCallback = std::function<void(int state)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;
  // Video sources of setVideoSource.
  enum VideoSource : int { kNone = 0, kCamera = 1, kScreen = 2, kWindow = 3, kRegion = 4, kCustom = 5, kBitmap = 6 };
  // (bytes sent, bit rate in bit/s, frames per second), once a second while
  // publishing.
  using StatsCallback = std::function<void(int64_t bytesSent, int bitrateBps, double fps)>;
  using AudioDeviceEventHandler = std::function<void(const OrvanAudioDeviceEventObjc& event)>;
  // (cancelled, the region; null when cancelled).
  using RegionCompletion = std::function<void(bool cancelled, const OrvanCaptureRegionObjc* region)>;

  OrvanetManager();
  ~OrvanetManager();
  OrvanetManager(const OrvanetManager&) = delete;
  OrvanetManager& operator=(const OrvanetManager&) = delete;

  // Creates the handle and applies the defaults (1920x1080 at 30 fps, WHIP,
  // 4 Mbit/s video). An initialized manager answers true at once.
  bool initialize(const std::string& logDirectory = std::string());
  void shutdown();

  void setStateCallback(StateCallback callback);
  void setErrorCallback(ErrorCallback callback);

  // Applies `config` (the audio source as chosen with setAudioSource) and
  // starts; true when the start is under way.
  bool startStreaming(const OrvanStreamConfigObjc& config);
  void stopStreaming();
  bool isStreaming() const;
  int streamingState() const;

  std::vector<OrvanScreenInfoObjc> getAvailableScreens() const;
  // kCamera (the selected camera), kScreen with a screen id, kCustom (frames
  // through pushVideoFrame), kNone.
  bool setVideoSource(int type, int screenId = 0);
  // kWindow: a window by its handle, or the first listed window of a process.
  bool setWindowSource(void* windowHandle);
  bool setWindowSourceOfProcess(uint32_t processId);
  // kRegion: a region of one screen.
  bool setRegionSource(const OrvanCaptureRegionObjc& region);
  std::vector<OrvanWindowInfoObjc> getAvailableWindows() const;
  std::vector<OrvanAudioDeviceObjc> getAvailableMicrophones() const;

  // Local preview in an X11 window (its id as a pointer); false without one.
  bool startPreview(void* view = nullptr);
  void stopPreview();
  bool isPreviewing() const;

  // Called on the main queue once a second while publishing; null stops it.
  void setStatsCallback(StatsCallback callback);
  // One delivery of the statistics (what the timer runs).
  void deliverStats();
  int currentVideoSourceType() const { return currentVideoSource_; }
  bool pushVideoFrame(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v, int strideV,
                      int width, int height);
  // The application's own PCM (48 kHz) instead of capture.
  bool useApplicationAudio(bool enabled);
  bool pushAudioFrame(const int16_t* samples, int frames, int channels);

  bool setXorKey(const std::string& hexKey);
  std::string xorKey() const;
  bool setVideoResolution(int width, int height, int fps = 0);
  // Camera and picture controls during preview or publishing (see
  // orvan_streaming_switch_camera and the functions after it).
  bool switchCamera();
  bool switchOrientation();
  bool setStreamMirror(bool horizontal, bool vertical);
  bool setPreviewMirror(bool horizontal, bool vertical);
  bool setPreviewScaleMode(int mode);
  bool setPreviewRotation(int degrees);
  // Any source through orvan_streaming_switch_video_source: the push and the
  // preview go on, and a source that fails leaves the old one running (and
  // currentVideoSourceType unchanged).
  bool switchVideoSource(const OrvanVideoSourceConfig& config);
  // kBitmap: a still picture of width x height BGRA pixels, rows packed.
  bool setBitmapSource(const uint8_t* bgra, int width, int height);
  bool setBeautyEnabled(bool enabled);
  bool setBeautyLevel(float level);
  bool isBeautyEnabled() const;

  static int setProxyAddress(const std::string& address);
  static std::string proxyAddress();
  static int setInternalConfigPath(const std::string& path);

  // Process-wide devices (at most 16 of each list).
  static std::vector<OrvanAudioDeviceObjc> availableMicrophones();
  static std::vector<OrvanAudioDeviceObjc> availableSpeakers();
  // The process-wide microphone and speaker choice; an empty id follows the
  // system default. 0 applied; 1 applied, but the system has muted the
  // device; 2 unknown device; 3 internal error.
  static int setRecordingDevice(const std::string& id);
  static int setPlaybackDevice(const std::string& id);
  // The chosen id; empty while the system default is followed.
  static std::string recordingDevice();
  static std::string playbackDevice();
  static std::vector<OrvanVideoDeviceObjc> availableCameras();
  static bool setCameraDevice(const std::string& id);
  static std::string cameraDevice();
  // Events on the main queue; null clears. The C function's code.
  static int setAudioDeviceEventHandler(AudioDeviceEventHandler handler);
  static int startRecordingDeviceTest(const std::string& deviceId);
  static void stopRecordingDeviceTest();
  static int startPlaybackDeviceTest(const std::string& deviceId, float gain);
  static void stopPlaybackDeviceTest();
  // False when the status cannot be read.
  static bool audioDeviceTestStatusForInput(bool input, OrvanAudioDeviceTestStatusObjc* status);
  // The completion runs once, on the main queue; a null one does nothing.
  static void showRegionSelector(RegionCompletion completion);

 private:
  static void OnState(void* user, OrvanStreamingState state, const char* message);
  static void OnError(void* user, int code, const char* message);
  bool readUpdate(const std::function<void(OrvanStreamConfig&)>& change);

  OrvanStreamingHandle handle_ = nullptr;
  bool initialized_ = false;
  bool streaming_ = false;
  bool previewing_ = false;
  bool applicationAudio_ = false;
  int currentVideoSource_ = kNone;
  // Shared with callbacks already posted to the main queue.
  struct Callbacks {
    std::mutex mutex;
    StateCallback state;
    ErrorCallback error;
  };
  std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
  // The statistics timer: a thread that posts deliverStats to the main queue
  // every second while a callback is set.
  struct StatsTimer;
  std::shared_ptr<StatsTimer> statsTimer_;
  StatsCallback statsCallback_;
};

// The manager's state as the class reports it.
int OrvanetStateFromStreaming(int streamingState);

}  // namespace orvan

#endif  // ORVAN_ORVANET_MANAGER_H_
