// The open-file limit of a server that holds many connections.
#pragma once

#include <cstdint>

namespace orvan::internal {

// Raises the soft RLIMIT_NOFILE to the hard limit (the default soft limit,
// often 1024, is far below what a server's connection limit needs). Returns
// the soft limit in force afterwards; 0 when it cannot be read.
uint64_t RaiseDescriptorLimit();

}  // namespace orvan::internal
