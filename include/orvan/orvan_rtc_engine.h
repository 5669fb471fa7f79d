// OrvanRTCEngine: one interactive engine, driven through one handle of the C
// interface for the object's whole life.
//
// Threads: every method is meant for the main thread (the thread that runs
// orvan::MainQueue) and blocks until the engine has answered. Handlers set
// here or on a connection run on orvan::MainQueue.
//
// Order of use: construct (check isValid()), initializeWithConfig, set the
// handlers, join through defaultConnection() or connectionWithId(), work,
// shutdown (or destroy the object, which shuts down).
//
// Without a handle (creation failed, or after shutdown) every method does
// nothing and answers false, an empty result or 0.
#ifndef ORVAN_ORVAN_RTC_ENGINE_H_
#define ORVAN_ORVAN_RTC_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvan/orvan_c.h"
#include "orvan/orvan_rtc_callbacks.h"
#include "orvan/orvan_rtc_values.h"

namespace orvan {

namespace internal {
class CallbackTarget;
}  // namespace internal

class OrvanRTCConnection;

class OrvanRTCEngine {
 public:
  // Creates the engine's handle and its default connection. When no handle
  // can be made the object still exists: isValid() is false and
  // defaultConnection() is a connection without a handle.
  OrvanRTCEngine();
  // Shuts down.
  ~OrvanRTCEngine();
  OrvanRTCEngine(const OrvanRTCEngine&) = delete;
  OrvanRTCEngine& operator=(const OrvanRTCEngine&) = delete;

  // True while the engine has a handle and no shutdown is running.
  bool isValid() const;
  // False for a null configuration, without a handle, or when the engine
  // refuses it (logged with the code).
  bool initializeWithConfig(const OrvanRTCEngineConfigObjc* config);
  // Leaves every connection (named ones first), clears every handler,
  // invalidates the connection objects and destroys the handle. A second
  // call does nothing.
  void shutdown();

  // The default connection: the same object for the engine's whole life.
  std::shared_ptr<OrvanRTCConnection> defaultConnection() const;
  // The default connection for an empty id; otherwise the named connection,
  // made on first use and kept until shutdown. Null without a handle.
  std::shared_ptr<OrvanRTCConnection> connectionWithId(const std::string& connectionId);
  // The ids of the engine's connections, in the engine's order.
  std::vector<std::string> connectionIds() const;

  // Views are X11 window ids cast to pointers; null detaches.
  bool setupLocalVideo(void* view);
  bool setCameraEnabled(bool enabled);
  bool setMicrophoneEnabled(bool enabled);
  bool setVideoEncoderConfig(const OrvanRTCVideoEncoderConfigObjc* config);
  bool enableDualStreamMode(bool enabled);
  bool enableDualStreamMode(bool enabled, int32_t width, int32_t height, int32_t fps,
                            int32_t bitrateKbps);
  // An empty key clears it.
  bool setXorKey(const std::string& key);
  bool enableAudioVolumeIndication(int32_t intervalMs);
  // 1 is system sound; passed on as 32 bits.
  bool setAudioSourceType(int64_t type);

  // The handler for binary data other users send; empty clears it. Each
  // message arrives whole, in sending order. Without a handle nothing is
  // stored.
  void setOnDataReceived(OrvanRTCDataReceivedBlock block);
  const OrvanRTCDataReceivedBlock& onDataReceived() const;
  // The handler for input events other users send; empty clears it.
  void setOnInputEventReceived(OrvanRTCInputEventBlock block);
  // The same handler called on the SDK's input thread ("engine_input") as
  // each event arrives, one call at a time in arrival order, instead of on
  // orvan::MainQueue: input played there is not held up by the main thread.
  // It must not wait for the main thread: clearing or replacing a handler
  // waits for a call that is running (up to 5 s). Replaces a handler set
  // either way.
  void setOnInputEventReceivedOnInputThread(OrvanRTCInputEventBlock block);
  // Called on the same input thread when a connection of a user id joins the
  // room (a first one or a new one under that id), ahead of any input event
  // that connection sends: a grant held by the user id can end there before
  // the new connection is heard. The same rules as the handler above; empty
  // clears it.
  void setOnMemberArrivedOnInputThread(OrvanRTCMemberArrivalBlock block);
  const OrvanRTCInputEventBlock& onInputEventReceived() const;

  // Null without a handle or when the engine has none to give.
  std::optional<OrvanRTCCaptureGeometryObjc> captureGeometry() const;
  // At most 16 displays; empty without any or on failure.
  std::vector<OrvanScreenInfoObjc> availableScreens() const;
  // A null configuration captures with the cursor and every other setting 0.
  bool startScreenCapture(uint32_t screenId, const OrvanRTCScreenCaptureConfigObjc* config);
  // With a non-zero process id that process's windows are left out.
  bool startScreenCapture(uint32_t screenId, const OrvanRTCScreenCaptureConfigObjc* config,
                          int32_t excludingProcess);
  bool stopScreenCapture();
  bool isScreenCapturing() const;

  // Peer-server mode. Null clears the handlers.
  void setPeerCallbacks(std::shared_ptr<const OrvanRTCPeerCallbacksObjc> callbacks);
  const std::shared_ptr<const OrvanRTCPeerCallbacksObjc>& peerCbs() const;
  bool configurePeerServerWithDeviceId(const std::string& deviceId);
  bool connectToPeerServer(const std::string& serverUrl, const std::string& deviceName,
                           const std::string& apiKey);
  bool disconnectPeerServer();
  bool callPeer(int32_t peerId);
  bool answerPeerCall(int32_t peerId, bool accept);
  bool hangupPeer();

  // The SDK's text for an error code.
  static std::string descriptionForErrorCode(int code);

 private:
  OrvanEngineHandle handle_ = nullptr;
  void installInputHandler(OrvanRTCInputEventBlock block, bool onInputThread);

  bool shuttingDown_ = false;
  std::shared_ptr<OrvanRTCConnection> defaultConnection_;
  std::map<std::string, std::shared_ptr<OrvanRTCConnection>> connections_;
  // What the engine-wide C callbacks lead to: the data, input and peer-server
  // handlers.
  std::shared_ptr<internal::CallbackTarget> target_;
  OrvanRTCDataReceivedBlock onDataReceived_;
  OrvanRTCInputEventBlock onInputEventReceived_;
  std::shared_ptr<const OrvanRTCPeerCallbacksObjc> peerCbs_;
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_RTC_ENGINE_H_
