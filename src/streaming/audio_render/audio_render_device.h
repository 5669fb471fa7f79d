// The platform output a render player pulls its queue through.
#pragma once

#include <string>

namespace orvan::internal {

class PacedAudioRenderQueue;

// Control calls come from the player's control thread. While started, the
// device's render thread calls the queue's fillDevice (int16) and fills every
// frame beyond what it returned with silence.
class IAudioRenderDevice {
 public:
  virtual ~IAudioRenderDevice() = default;

  // Remembers the queue, opens the output for the selected device (empty id:
  // the system default) and configures the queue with the output's rate,
  // channels and fixed buffering. 0, or negative on failure (-1: null queue).
  virtual int openDevice(PacedAudioRenderQueue* queue) = 0;
  virtual int startDevice() = 0;  // 0 or -1
  // Stops pulling, keeps the output open and remembers the pause.
  virtual void pauseDevice() = 0;
  virtual void stopDevice() = 0;
  // Stops, releases the output and forgets the queue.
  virtual void closeDevice() = 0;
  // Selects the output by id (empty: the system default). Before openDevice
  // it only stores the id; once open it reopens on the new device and keeps
  // the running or paused state. The id in use again does nothing, unless
  // the previous switch failed: then it is tried again. 0 or -1.
  virtual int setRenderDevice(const std::string& deviceUid) = 0;
};

}  // namespace orvan::internal
