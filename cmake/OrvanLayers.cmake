# The SDK's areas (folders under src/), bottom to top. An area may use only
# areas listed before it; the build links them that way (orvan_sdk_area_uses)
# and the `layers` test holds every #include to the same order. A new area is
# added here first.
set(ORVAN_SDK_LAYERS
  wire       # codecs of the wire formats: base64, HMAC, join token, envelope
  internal   # process-wide services: logging, config, executor, HTTP client
  diagnostics # crash reports, log upload, frame trace
  tarvik     # the proxy: its address and node lookup
  signaling  # the signaling codec and clients
  platform   # OS services, pixel buffers, codec sessions, renderer
  encoder    # video encoders and their factory
  rtc        # the one WebRTC stack
  streaming  # decoders and the publishing paths
  whip       # WHIP publishing and the WHEP exchange pieces
  whep       # the WHEP player and its session mode (slots)
  engine     # the interactive engine
  c_api      # helpers of the public C entry points
  classes    # the engine classes over the C interface
)
