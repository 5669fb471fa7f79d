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

struct OrvanScreenInfoObjc {
  uint32_t screenId = 0;
  std::string name;
  int width = 0;
  int height = 0;
  bool isPrimary = false;
};

class OrvanetManager {
 public:
  // The manager's states: 0 idle (also after a stop), 1 connecting,
  // 2 streaming, 3 reconnecting, 4 failed.
  using StateCallback = std::function<void(int state)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;
  // Video sources of setVideoSource.
  enum VideoSource : int { kNone = 0, kScreen = 2, kCustom = 5 };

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
  // kScreen with a screen id, kCustom (frames through pushVideoFrame), kNone.
  bool setVideoSource(int type, int screenId = 0);
  int currentVideoSourceType() const { return currentVideoSource_; }
  bool pushVideoFrame(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v, int strideV,
                      int width, int height);
  // The application's own PCM (48 kHz) instead of capture.
  bool useApplicationAudio(bool enabled);
  bool pushAudioFrame(const int16_t* samples, int frames, int channels);

  bool setXorKey(const std::string& hexKey);
  std::string xorKey() const;
  bool setVideoResolution(int width, int height, int fps = 0);

  static int setProxyAddress(const std::string& address);
  static std::string proxyAddress();
  static int setInternalConfigPath(const std::string& path);

 private:
  static void OnState(void* user, OrvanStreamingState state, const char* message);
  static void OnError(void* user, int code, const char* message);
  bool readUpdate(const std::function<void(OrvanStreamConfig&)>& change);

  OrvanStreamingHandle handle_ = nullptr;
  bool initialized_ = false;
  bool streaming_ = false;
  bool applicationAudio_ = false;
  int currentVideoSource_ = kNone;
  // Shared with callbacks already posted to the main queue.
  struct Callbacks {
    std::mutex mutex;
    StateCallback state;
    ErrorCallback error;
  };
  std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
};

// The manager's state as the class reports it.
int OrvanetStateFromStreaming(int streamingState);

}  // namespace orvan

#endif  // ORVAN_ORVANET_MANAGER_H_
