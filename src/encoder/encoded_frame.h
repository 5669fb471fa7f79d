// The encoders' output records are public (orvan/encoded_frame.h); the SDK's
// own code includes them through this name too.
#pragma once

#include "orvan/audio_frame.h"
#include "orvan/encoded_frame.h"
