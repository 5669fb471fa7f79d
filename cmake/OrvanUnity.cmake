# Unity build (ORVAN_UNITY; scripts/build.sh sets it on machines of 4 cores or
# fewer): each target's sources compile in batches of eight, so the standard
# library's, libwebrtc's and the test framework's headers are parsed once per
# batch instead of once per file; most of a file's compile time goes there (a
# batch of eight engine tests compiles in about a quarter of the time the eight
# take one by one, eight engine sources in under a third, eight application
# sources in half).
#
# The sources below compile on their own: each defines a file-local name that
# another source of its target defines too, or includes X11 headers, whose
# macros (None, Status, Bool) break the headers of the sources after it. A new
# source that fails only in a batch ("redefinition of" a file-local name) gets
# a more specific name or a line here.
set(orvan_unity_own_sources
  app/account/vexi_account_live.cc
  app/platform/dbus_notifier.cc
  app/platform/display_access.cc
  app/platform/secret_service_store.cc
  app/session/dock/x11_app_windows.cc
  app/session/host/virtual_display_manager.cc
  app/session/pairing/host_pairing.cc
  app/session/view/keyboard_layout.cc
  app/session/view/local_caps_lock.cc
  app/session/view/video_render_view.cc
  app/session/wiring/remote_display_controls.cc
  app/session/wiring/signaling_credentials_editor.cc
  bench/video_decode_bench.cc
  bench/zembra_bench.cc
  src/diagnostics/pending_reports.cc
  src/dorevi/ains_audio.cc
  src/dorevi/aux_noise_statistics.cc
  src/dorevi/classic_noise_core.cc
  src/dorevi/core_resampler.cc
  src/dorevi/far_end_buffer.cc
  src/dorevi/render_queues.cc
  src/dorevi/residual_echo_suppressor.cc
  src/dorevi/spectral_noise_gate.cc
  src/dorevi/subband_filter.cc
  src/dorevi/three_band_bank.cc
  src/encoder/audio_encoder_aac.cc
  src/encoder/coreaudio_aac_encoder.cc
  src/encoder/vt_video_encoder_core.cc
  src/encoder/webrtc_audio_encoder_factory.cc
  src/encoder/webrtc_opus_audio_encoder.cc
  src/encoder/webrtc_video_encoder_factory.cc
  src/engine/dispatch/publish_permissions_impl.cc
  src/engine/dispatch/remote_control_impl.cc
  src/engine/dispatch/signaling_dispatcher_impl.cc
  src/engine/interactive_engine_impl.cc
  src/engine/media/remote_media_impl.cc
  src/engine/peers/peer_negotiator.cc
  src/engine/sessions/session_registry.cc
  src/platform/camera_capturer.cc
  src/platform/camera_format_choice.cc
  src/platform/linux/v4l2_camera_backend.cc
  src/platform/linux/x11_capture_session.cc
  src/platform/linux/x11_connection.cc
  src/platform/linux/x11_desktop_capturer.cc
  src/platform/linux/x11_excluded_windows.cc
  src/platform/linux/x11_image_grabber.cc
  src/platform/linux/x11_region_overlay.cc
  src/platform/linux/x11_screen_list.cc
  src/platform/linux/x11_window_list.cc
  src/platform/linux/xshm_video_renderer.cc
  src/platform/video_renderer_choice.cc
  src/qoe/qoe_call_binder.cc
  src/qoe/qoe_live_binder.cc
  src/qoe/qoe_vod_binder.cc
  src/streaming/audio_device_module/dorevi_uplink_stage.cc
  src/streaming/audio_device_module/echo_aware_gain.cc
  src/streaming/audio_device_module/loopback_audio_device_module.cc
  src/streaming/audio_device_module/microphone_echo_processor.cc
  src/streaming/audio_device_module/sdk_audio_device_module.cc
  src/streaming/audio_device_module/sdk_playout_audio_device_module.cc
  src/streaming/audio_devices/audio_device_control.cc
  src/streaming/audio_render/audio_render_player.cc
  src/streaming/audio_render/audio_tempo_stretcher.cc
  src/streaming/audio_render/fixed_buffer_render_device.cc
  src/streaming/audio_render/output_unit_render_device.cc
  src/streaming/audio_sources/loopback_capturer.cc
  src/streaming/live_push/ffmpeg_net_diag.cc
  src/streaming/live_push/ffmpeg_rtmp_client.cc
  src/streaming/playback/hls_playlist.cc
  src/streaming/playback/pull_source.cc
  src/streaming/playback/rtmp_puller.cc
  src/streaming_manager/audio_preview.cc
  src/streaming_manager/audio_uplink_watch.cc
  src/streaming_manager/idle_frame_repeater.cc
  src/streaming_manager/push_audio_input.cc
  src/streaming_manager/still_picture_source.cc
  src/streaming_manager/stream_url.cc
  src/streaming_manager/streaming_manager_impl.cc
  src/streaming_manager/video_frame_broadcaster.cc
  src/whep/whep_webrtc_impl.cc
  src/whip/whip_pusher.cc
  src/whip/whip_webrtc_impl.cc
  src/wire/terminal_text.cc
  tests/account/live_channel_test.cc
  tests/app/logind_session_watch_test.cc
  tests/audio/render/audio_output_pulse_test.cc
  tests/audio/render/audio_tempo_stretcher_test.cc
  tests/decoder/decoded_frame_buffers_test.cc
  tests/decoder/decoder_call_test.cc
  tests/decoder/sdk_stream_decode_test.cc
  tests/decoder/webrtc_hw_video_decoder_test.cc
  tests/dorevi/dorevi_aux_noise_test.cc
  tests/dorevi/dorevi_far_end_test.cc
  tests/dorevi/dorevi_leaf_order_test.cc
  tests/encoder/encode_decode_test.cc
  tests/encoder/pixel_buffer_test.cc
  tests/encoder/rate_control_test.cc
  tests/encoder/video_encoder_impl_test.cc
  tests/engine/engine_call_audio_test.cc
  tests/engine/engine_foreign_peer_codecs_test.cc
  tests/engine/engine_host_view.cc
  tests/engine/engine_messaging_test.cc
  tests/engine/engine_peer_call_test.cc
  tests/engine/engine_public_api_test.cc
  tests/engine/engine_room_test.cc
  tests/engine/peers/peer_holder_test.cc
  tests/engine/proxy_call_test.cc
  tests/engine/screenshare/screen_share_call_test.cc
  tests/engine/sessions/join_flow_test.cc
  tests/engine/stats/call_stats_test.cc
  tests/platform/camera_capturer_test.cc
  tests/platform/logind_sleep_inhibitor_test.cc
  tests/qoe/qoe_call_test.cc
  tests/qoe/qoe_live_binder_test.cc
  tests/qoe/qoe_live_pull_test.cc
  tests/session/account_takeover_test.cc
  tests/session/clipboard/clipboard_x11_test.cc
  tests/session/controller_rejoin_test.cc
  tests/session/media_loss_watch_test.cc
  tests/session/x11/display_change_watch_test.cc
  tests/session/x11/privacy_shield_test.cc
  tests/session/x11/screen_capture_manager_test.cc
  tests/session/x11/virtual_display_test.cc
  tests/session/x11/x11_focus_watch_test.cc
  tests/session/x11/x11_input_injection_test.cc
  tests/session/x11/x11_input_sources_test.cc
  tests/session/x11/x11_local_input_guard_test.cc
  tests/session/x11/x11_server_loss_test.cc
  tests/signaling/signal_server_limits_test.cc
  tests/signaling/signaling_client_server_test.cc
  tests/streaming/audio_sources/mixed_audio_source_test.cc
  tests/streaming/live_push/rtmp_server_config_test.cc
  tests/streaming/playback/ffmpeg_net_diag_test.cc
  tests/streaming/playback/file_http_server.cc
  tests/streaming/playback/playback_http_end_test.cc
  tests/streaming/playback/preview_view_test.cc
  tests/streaming_manager/manager_start_stop_test.cc
  tests/streaming_manager/manager_whip_audio_test.cc
  tests/support/account_server_process.cc
  tests/support/dev_server_process.cc
  tests/support/peer_server_process.cc
  tests/support/veth_namespace.cc
  tests/tools/account_device_claim_test.cc
  tests/tools/account_server_attack_test.cc
  tests/webrtc_mods/nack_hold_test.cc
  tests/webrtc_mods/rtx_fec_test.cc
  tests/webrtc_mods/sustained_rate_test.cc
  tests/whep/whep_pull_player_test.cc
  tests/whip/whip_test_receiver.cc
  tests/wire/envelope_test.cc
  tests/wire/json_limits_test.cc
  tools/common/listen_address.cc
  tools/orvan-devserver/remote_config_service.cc
  tools/orvan-devserver/route_service.cc
  tools/orvan-devserver/telemetry_service.cc
  tools/orvan-devserver/update_service.cc
  tools/orvan-devserver/upload_service.cc
  tools/orvan-media/rtc_media_router.cc
)

# Marks the sources above in every directory of the project (a source's
# properties belong to the directory whose target lists it).
function(orvan_apply_unity_exclusions)
  if(NOT ORVAN_UNITY)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    list(APPEND pending ${subdirs})
  endwhile()
  list(TRANSFORM orvan_unity_own_sources PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  set_source_files_properties(${sources} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
