// Plain value types shared by the SDK's public interfaces.
#ifndef ORVAN_ORVAN_TYPES_H_
#define ORVAN_ORVAN_TYPES_H_

namespace orvan {

// Connection state of a channel session and of its signaling client.
enum ConnectionState : int {
  CONNECTION_STATE_DISCONNECTED = 0,
  CONNECTION_STATE_CONNECTING = 1,
  CONNECTION_STATE_CONNECTED = 2,
  CONNECTION_STATE_RECONNECTING = 3,
  CONNECTION_STATE_FAILED = 4,
};

enum CallType : int {
  ONE_TO_ONE = 0,
  GROUP = 1,
  MESH = 2,
};

enum ErrorCode : int {
  ERR_OK = 0,
  ERR_INVALID_ARGUMENT = 1,
  ERR_NOT_INITIALIZED = 2,
  ERR_ALREADY_INITIALIZED = 3,
  ERR_NOT_IN_CHANNEL = 4,  // also: no usable path to the peer
  ERR_ALREADY_IN_CHANNEL = 5,
  ERR_INVALID_STATE = 6,
  ERR_PERMISSION_DENIED = 7,
  ERR_ROOM_FULL = 9,
  ERR_CONNECTION_LOST = 101,
  ERR_SIGNALING_ERROR = 103,
  ERR_CONNECTION_FAILED = 104,
  ERR_SEND_BUFFER_FULL = 105,
  ERR_CAMERA_NOT_FOUND = 200,
  ERR_MICROPHONE_NOT_FOUND = 202,
  ERR_SPEAKER_NOT_FOUND = 205,
  ERR_SPEAKER_MUTED = 206,     // the system mutes the speaker
  ERR_MICROPHONE_MUTED = 207,  // the system mutes the microphone
  ERR_INVALID_TOKEN = 300,
  ERR_PEER_CONNECTION_FAILED = 400,
  ERR_INTERNAL_ERROR = 900,
  ERR_NOT_SUPPORTED = 901,
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_TYPES_H_
