// Structure checks of the two network blobs the library knows: the
// residual-echo network's weights and the neural noise-suppression model.
// Neither set of trained values ships with the library.
#pragma once

#include <cstddef>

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
// The residual-echo network's built-in weights: none in this build.
const void* BuiltInResidualNetwork(size_t* bytes);

}  // namespace orvan::dorevi
