# Runs check_layers.cmake on a small tree made for one case and compares the
# problems it reports with the expected ones, exactly.
#   cmake -DCASE=<name> -DWORK=<scratch dir> -P layer_fixture_test.cmake
cmake_minimum_required(VERSION 3.20)
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
set(root ${WORK}/${CASE})
file(REMOVE_RECURSE ${root})

# put(<path> <lines...>): a file of the case's tree; without lines, a header
# that holds nothing but its guard.
function(put path)
  string(JOIN "\n" text ${ARGN})
  if(text STREQUAL "")
    set(text "#pragma once")
  endif()
  file(WRITE ${root}/${path} "${text}\n")
endfunction()

set(allow NONE)  # the real tree's allow-list would find its entries missing here
set(expected "")

if(CASE STREQUAL "clean_tree_passes")
  put(include/orvan/interactive_engine.h "#include \"orvan/video_frame.h\"" "#include <string>")
  put(include/orvan/video_frame.h "#include <cstdint>")
  put(src/internal/logger.h "#include \"rtc_base/logging.h\"")
  put(src/internal/logger.cc "#include \"internal/logger.h\"" "#include \"orvan/video_frame.h\"")
  put(src/tarvik/tarvik_manager.cc "#include \"internal/logger.h\"" "#include \"tarvik/node_address.h\"")
  put(src/engine/engine_join.cc "#  include <orvan/interactive_engine.h>" "#include \"tarvik/tarvik_manager.h\""
      "#include \"api/peer_connection_interface.h\"" "#include \"local_helper.h\"" "#include <vector>")
  put(tools/demo/main.cc "#include \"engine/engine_join.h\"" "#include \"c_api/orvan_token.h\"")
elseif(CASE STREQUAL "sdk_identity_includes_the_engine_api")
  put(include/orvan/interactive_engine.h "")
  put(src/internal/sdk_identity.cc "#include \"internal/sdk_identity.h\"" "#include \"orvan/interactive_engine.h\"")
  list(APPEND expected "upward include: src/internal/sdk_identity.cc -> orvan/interactive_engine.h (internal is below engine)")
elseif(CASE STREQUAL "angle_brackets_count_too")
  put(include/orvan/interactive_engine.h "")
  put(src/internal/sdk_identity.cc "  #  include <orvan/interactive_engine.h>")
  list(APPEND expected "upward include: src/internal/sdk_identity.cc -> orvan/interactive_engine.h (internal is below engine)")
elseif(CASE STREQUAL "remote_config_includes_tarvik")
  put(src/tarvik/tarvik_manager.h "#include \"internal/http_request.h\"")
  put(src/internal/remote_config.cc "#include \"internal/remote_config.h\"" "#include \"tarvik/tarvik_manager.h\"")
  list(APPEND expected "upward include: src/internal/remote_config.cc -> tarvik/tarvik_manager.h (internal is below tarvik)")
elseif(CASE STREQUAL "rtc_runtime_includes_the_engine")
  put(src/engine/webrtc_context.h "")
  put(src/streaming/rtc_runtime.cc "#include \"engine/webrtc_context.h\"")
  list(APPEND expected "upward include: src/streaming/rtc_runtime.cc -> engine/webrtc_context.h (streaming is below engine)")
elseif(CASE STREQUAL "allow_list_covers_only_its_include")
  put(src/engine/webrtc_context.h "")
  put(src/engine/peer_holder.h "")
  put(src/streaming/rtc_runtime.cc "#include \"engine/webrtc_context.h\"" "#include \"engine/peer_holder.h\"")
  put(src/streaming/other.cc "#include \"engine/webrtc_context.h\"")
  set(allow "src/streaming/rtc_runtime.cc -> engine/webrtc_context.h")
  list(APPEND expected
    "upward include: src/streaming/rtc_runtime.cc -> engine/peer_holder.h (streaming is below engine)"
    "upward include: src/streaming/other.cc -> engine/webrtc_context.h (streaming is below engine)")
elseif(CASE STREQUAL "allow_list_entry_without_its_include")
  put(src/streaming/rtc_runtime.cc "#include \"streaming/rtc_runtime.h\"")
  set(allow "src/streaming/rtc_runtime.cc -> engine/webrtc_context.h")
  list(APPEND expected
    "allowed upward include no longer occurs, remove it from the allow-list: src/streaming/rtc_runtime.cc -> engine/webrtc_context.h")
elseif(CASE STREQUAL "unknown_area")
  put(src/media/media_thing.h "")
  put(src/engine/engine_join.cc "#include \"media/media_thing.h\"")
  list(APPEND expected
    "unknown area src/media: add it to ORVAN_SDK_LAYERS (cmake/OrvanLayers.cmake)"
    "src/engine/engine_join.cc includes media/media_thing.h of unknown area src/media")
elseif(CASE STREQUAL "unmapped_public_header")
  put(include/orvan/new_api.h "")
  put(src/engine/engine_join.cc "#include \"orvan/missing.h\"")
  list(APPEND expected
    "unmapped public header include/orvan/new_api.h: give it its area in check_layers.cmake"
    "src/engine/engine_join.cc includes unmapped public header orvan/missing.h")
elseif(CASE STREQUAL "public_header_reaches_into_src_or_up")
  put(src/internal/logger.h "")
  put(include/orvan/interactive_engine.h "")
  put(include/orvan/video_frame.h "#include \"internal/logger.h\"" "#include \"orvan/interactive_engine.h\"")
  list(APPEND expected
    "public header include/orvan/video_frame.h includes internal/logger.h from src/"
    "upward include: include/orvan/video_frame.h -> orvan/interactive_engine.h (internal is below engine)")
elseif(CASE STREQUAL "uses_match_the_build")
  put(src/CMakeLists.txt "orvan_sdk_area_uses(tarvik internal)" "orvan_sdk_area_uses(signaling internal tarvik)"
      "orvan_sdk_area_uses(engine internal)")
  put(include/orvan/orvan_types.h "")
  put(src/internal/logger.h "")
  put(src/tarvik/tarvik_manager.h "#include \"internal/logger.h\"")
  put(src/signaling/signaling_client.cc "#include \"orvan/orvan_types.h\"")
  put(src/engine/engine_join.cc "#include \"internal/logger.h\"" "#include \"tarvik/tarvik_manager.h\"")
  put(tools/demo/main.cc "#include \"tarvik/tarvik_manager.h\"")
  list(APPEND expected
    "signaling declares tarvik (orvan_sdk_area_uses in src/CMakeLists.txt) but includes none of it"
    "src/engine/engine_join.cc includes tarvik/tarvik_manager.h, but engine does not declare tarvik (orvan_sdk_area_uses in src/CMakeLists.txt)")
elseif(CASE STREQUAL "c_api_reaches_engine_internals")
  put(include/orvan/interactive_engine.h "")
  put(src/engine/interactive_engine_impl.h "")
  put(src/engine/core/atomic_shared_ptr.h "")
  put(src/c_api/engine_session.cc "#include \"orvan/interactive_engine.h\"" "#include \"engine/core/atomic_shared_ptr.h\""
      "#include \"engine/interactive_engine_impl.h\"")
  put(tools/demo/main.cc "#include \"engine/interactive_engine_impl.h\"")
  list(APPEND expected
    "src/c_api/engine_session.cc includes engine/interactive_engine_impl.h: c_api reaches engine only through include/orvan and engine/core/atomic_shared_ptr.h, engine/media/audio_device_selection.h")
elseif(CASE STREQUAL "empty_or_unbuilt_sources")
  put(src/streaming/CMakeLists.txt "orvan_sdk_area(streaming" "  frame_crypto.cc" "  audio/sink.cc" ")")
  put(src/streaming/frame_crypto.cc "int a;")
  put(src/streaming/audio/sink.cc "int b;")
  file(WRITE ${root}/src/streaming/rtc_runtime.cc "  \n\n")
  file(WRITE ${root}/src/streaming/rtc_runtime.h "")
  put(src/streaming/video_source.cc "int c;")
  put(src/engine/channel_session.h "#pragma once")
  list(APPEND expected
    "empty source file src/streaming/rtc_runtime.cc: remove it"
    "src/streaming/rtc_runtime.cc is in no build list (src/streaming/CMakeLists.txt does not name it)"
    "empty source file src/streaming/rtc_runtime.h: remove it"
    "src/streaming/video_source.cc is in no build list (src/streaming/CMakeLists.txt does not name it)")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

set(args -DROOT=${root} "-DALLOW=${allow}")
execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${checker}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "layers: [^\n]*" lines "${out}${err}")
set(reported "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^layers: ([0-9]+ problem\\(s\\)|[0-9]+ files keep to the layers)$")
    string(REGEX REPLACE "^layers: " "" line "${line}")
    list(APPEND reported "${line}")
  endif()
endforeach()
list(SORT reported)
list(SORT expected)
if(NOT reported STREQUAL expected)
  string(REPLACE ";" "\n  " e "${expected}")
  string(REPLACE ";" "\n  " r "${reported}")
  message(FATAL_ERROR "case ${CASE}: expected\n  ${e}\nreported\n  ${r}\n${out}${err}")
endif()
if(expected AND rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: problems were reported but the check passed")
endif()
if(NOT expected AND NOT rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the check failed\n${out}${err}")
endif()
message(STATUS "case ${CASE}: as expected")
