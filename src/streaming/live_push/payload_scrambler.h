// The XOR scrambling of RTMP/FLV payloads (the same key and scheme as the
// RTP frame scrambler of src/streaming/xor_frame_crypto): video in its
// length-prefixed form keeps each unit's first 32 bytes and every length in
// clear; audio is scrambled whole. Applying a form twice restores the
// payload. An obfuscation against casual viewers, not encryption: a
// repeating key with known plaintext in every unit header is recoverable.
// Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvan::internal {

inline constexpr size_t kXorKeyCapacity = 32;

// Even-length hex text of 2 to 64 digits into `out`; the byte count, or 0
// for any other text (a longer text is refused, not cut).
size_t ParseXorKeyHex(const std::string& text, uint8_t* out, size_t capacity);

// Unit form: bytes 32.. of every unit, key index 0 at unit byte 32; a zero or
// overrunning length ends the walk.
void XorVideoNaluAware(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength);
// Bytes 36.. of the payload, ignoring units (written by older publishers).
void XorVideoContinuous(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength);
void XorAudioFull(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength);
// How well a payload reads as H.264 units: -1 malformed, else the unit count
// up to 16.
int H264AvccScore(const uint8_t* payload, size_t size);
// Restores a video payload; for H.264 the form that reads better wins (the
// unit form on a tie).
void DecryptVideoPacket(uint8_t* payload, size_t size, const uint8_t* key, size_t keyLength, bool isH264);

}  // namespace orvan::internal
