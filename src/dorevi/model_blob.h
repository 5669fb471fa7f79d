// Structure checks of the two network blobs the library knows: the
// residual-echo network's weights and the neural noise-suppression model.
// Neither set of trained values ships with the library; a caller may
// install residual-echo weights for the process.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orvan::dorevi {

inline constexpr size_t kResidualNetworkBytes = 1746928;
inline constexpr char kResidualNetworkMarker[] = "v3_2_f16_i8_01";
inline constexpr size_t kNoiseModelBytes = 2542656;
inline constexpr char kNoiseModelMarker[] = "v6_4_f16_i8_00";
inline constexpr size_t kNoiseModelMarkerOffset = 25;

// Exact size and the marker anywhere in the blob.
bool ResidualNetworkBlobValid(const void* blob, size_t bytes);
// Exact size and the marker at its offset.
bool NoiseModelBlobValid(const void* blob, size_t bytes);

// Copies `blob` as the residual-echo weights of uplinks created from now on
// (null and 0 remove them). 0, 12002 for a size without a blob, 12000 for a
// blob that fails the structure check. Thread-safe.
int InstallResidualNetwork(const void* blob, size_t bytes);
// The installed weights, or null. Thread-safe; the copy stays alive for as
// long as an echo canceller holds it.
std::shared_ptr<const std::vector<char>> InstalledResidualNetwork();

}  // namespace orvan::dorevi
