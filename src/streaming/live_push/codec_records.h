// Codec configuration records an RTMP/FLV stream carries in its sequence
// headers (avcC, hvcC, AAC AudioSpecificConfig, OpusHead), and the NAL-unit
// framing change from Annex B to length prefixes. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// BuildOpusHead, shared with the Opus encoder that makes the first header.
#include "encoder/webrtc_opus_audio_encoder.h"

namespace orvan::internal {

// Past a leading 00 00 01 or 00 00 00 01; `data` unchanged when size < 4 or
// no start code leads.
const uint8_t* StripStartCode(const uint8_t* data, size_t size, size_t* outSize);

// Every NAL unit between Annex-B start codes as a 4-byte big-endian length
// and the unit. False when no unit was found (`out` then empty).
bool ConvertAnnexBToAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// A video access unit as FLV carries it, 4-byte length-prefixed NAL units:
// data led by a start code (00 00 01 or 00 00 00 01) is Annex B and
// converted, anything else is kept as it is. Length prefixes whose first
// unit is 1 or 256 to 511 bytes long read as a start code: callers hand
// Annex B (an encoder's access units).
std::vector<uint8_t> AvccAccessUnit(const uint8_t* data, size_t size);

// AVCDecoderConfigurationRecord with one SPS and one PPS (start codes
// allowed); profile 100, compatibility 0, level 31 stand in for what a
// too-short SPS lacks.
std::vector<uint8_t> BuildAvcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

// HEVCDecoderConfigurationRecord with one VPS, SPS and PPS; empty when a set
// is shorter than 3 bytes or the SPS too short for its profile block.
std::vector<uint8_t> BuildHvcc(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                               const std::vector<uint8_t>& pps);

// Two-byte AAC-LC AudioSpecificConfig; rates outside the standard table use
// the 44100 Hz index.
std::vector<uint8_t> GenerateAudioSpecificConfig(int sampleRate, int channels);

}  // namespace orvan::internal
