// The id of one quality-telemetry record: SHA-256 over its identity, so that
// the ingest service can drop a record sent twice. The SDK's batch writer
// and the development server's collector both use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvan::wire {

// 64 lower-case hex digits over "qoe-record-v2", then channel, app package
// and session id (each 0x01, 32-bit big-endian length, bytes), the peer id
// (the same, or 0x00 when absent), seq (32-bit big-endian) and the record
// type lower-cased. None for a seq that does not fit 32 bits.
std::optional<std::string> QoeRecordId(const std::string& channel, const std::string& appPackage,
                                       const std::string& sessionId, const std::optional<std::string>& peerUserId,
                                       uint64_t seq, const std::string& recordType);

// The peer id cut of bytes 0x00-0x20 at both ends; none when nothing is left.
std::optional<std::string> QoeTrimmedPeerId(const std::optional<std::string>& peerUserId);

// The peer id a record id is hashed with: trimmed as above, and, when it holds
// bytes above 0x7F and is valid UTF-8, brought to Unicode normalisation form C
// (so a decomposed and a precomposed accent give one id). Invalid UTF-8 stays
// as trimmed.
std::optional<std::string> QoeIdentityPeerId(const std::optional<std::string>& peerUserId);

}  // namespace orvan::wire
