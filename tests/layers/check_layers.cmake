# Fails when a source includes a header of a higher SDK area.
#   cmake -DROOT=<checkout> [-DALLOW=<"file -> include" entries, ';'-separated, or NONE>] -P check_layers.cmake
# Checked: src/<area>/ (areas in ORVAN_SDK_LAYERS order, cmake/OrvanLayers.cmake),
# tools/ (above every area) and include/orvan/ (each header at the area that
# implements it, below; it may include nothing from src/). An unknown area or
# an unmapped public header fails too, so both tables stay complete. Includes
# of lower areas must match what src/CMakeLists.txt links, and an area with a
# narrow seam (NARROW_SEAMS) reaches that lower area only through it. Every
# source under src/ holds code and every compiled one is in a build list.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvanLayers.cmake)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_layers.cmake")
endif()

# The area implementing each public header. Headers of plain values without
# code sit at internal, where every area may read them.
set(PUBLIC_HEADER_AREAS
  audio_frame.h=internal
  audio_encoder.h=encoder
  webrtc_audio_encoder_factory.h=encoder
  encoded_frame.h=internal
  video_encoder.h=streaming_manager
  cursor_update.h=internal
  engine_event_handler.h=engine
  engine_types.h=internal
  input_events.h=engine
  interactive_engine.h=engine
  main_queue.h=platform
  orvan_c.h=c_api
  orvan_log.h=internal
  orvan_types.h=internal
  sdk_version.h=internal
  stream_stats.h=internal
  streaming_types.h=internal
  streaming_manager.h=streaming_manager
  beauty_engine.h=streaming_manager
  orvan_streaming_c.h=c_api
  orvan_global_c.h=c_api
  orvanet_manager.h=classes
  video_frame.h=internal
  video_source_config.h=internal
  video_renderer.h=platform
  orvan_audio_devices.h=c_api
  audio_device_choice.h=c_api
  orvan_rtc_values.h=internal
  orvan_rtc_video_frame.h=classes
  orvan_rtc_callbacks.h=classes
  orvan_rtc_engine.h=classes
  orvan_rtc_connection.h=classes
  dorevi/aec_uplink.h=dorevi
  pull_player.h=streaming
  orvan_pull_c.h=c_api
  orvan_pull_player.h=classes
)

# Areas that reach a lower area only through the public interface and a few
# named headers of it: "<area> <lower area> <header>..." (the public headers
# under include/orvan are always open).
set(NARROW_SEAMS
  "c_api engine engine/core/atomic_shared_ptr.h engine/media/audio_device_selection.h"
)

# Upward includes waiting for a move; each entry must still occur, so it is
# removed together with its include.
if(NOT DEFINED ALLOW)
  set(ALLOW "")
elseif(ALLOW STREQUAL "NONE")
  set(ALLOW "")
endif()

set(problems "")
macro(problem text)
  list(APPEND problems "${text}")
endmacro()

# What each area declares it builds on (orvan_sdk_area_uses in
# src/CMakeLists.txt, each call on one line); every include of a lower area
# must be declared there, and every declaration used. Trees without that file
# skip this.
set(declared_areas "")
set(declaring_file ${ROOT}/src/CMakeLists.txt)
if(EXISTS ${declaring_file})
  file(STRINGS ${declaring_file} declarations REGEX "^[ \t]*orvan_sdk_area_uses\\(")
  foreach(line IN LISTS declarations)
    string(REGEX REPLACE "^[ \t]*orvan_sdk_area_uses\\(([^)]*)\\).*$" "\\1" args "${line}")
    string(REGEX REPLACE "[ \t]+" ";" args "${args}")
    list(POP_FRONT args area)
    list(APPEND declared_areas ${area})
    list(APPEND uses_${area} ${args})
  endforeach()
  list(REMOVE_DUPLICATES declared_areas)
endif()

list(LENGTH ORVAN_SDK_LAYERS top_rank)  # tools/ stand above every area

function(area_rank area out)
  list(FIND ORVAN_SDK_LAYERS "${area}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# Rank of a public header, -1 when unmapped.
function(public_header_rank header out_rank out_area)
  set(${out_rank} -1 PARENT_SCOPE)
  set(${out_area} "" PARENT_SCOPE)
  foreach(entry IN LISTS PUBLIC_HEADER_AREAS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 area)
    if(name STREQUAL header)
      area_rank(${area} rank)
      set(${out_rank} ${rank} PARENT_SCOPE)
      set(${out_area} ${area} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

foreach(entry IN LISTS PUBLIC_HEADER_AREAS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 1 area)
  area_rank(${area} rank)
  if(rank EQUAL -1)
    problem("public header table names unknown area '${area}' (${entry})")
  endif()
endforeach()

set(source_globs *.h *.hh *.hpp *.inc *.c *.cc *.cpp)

# The files to check, each with its area and rank.
set(files "")
file(GLOB area_dirs LIST_DIRECTORIES true RELATIVE ${ROOT}/src ${ROOT}/src/*)
foreach(area IN LISTS area_dirs)
  if(NOT IS_DIRECTORY ${ROOT}/src/${area})
    continue()
  endif()
  area_rank(${area} rank)
  if(rank EQUAL -1)
    problem("unknown area src/${area}: add it to ORVAN_SDK_LAYERS (cmake/OrvanLayers.cmake)")
    continue()
  endif()
  list(TRANSFORM source_globs PREPEND "${ROOT}/src/${area}/" OUTPUT_VARIABLE globs)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${globs})
  foreach(f IN LISTS found)
    list(APPEND files "${f}|${area}|${rank}")
  endforeach()
endforeach()

list(TRANSFORM source_globs PREPEND "${ROOT}/tools/" OUTPUT_VARIABLE globs)
file(GLOB_RECURSE found RELATIVE ${ROOT} ${globs})
foreach(f IN LISTS found)
  list(APPEND files "${f}|tools|${top_rank}")
endforeach()

file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/include/*)
foreach(f IN LISTS found)
  string(REGEX REPLACE "^include/orvan/" "" header "${f}")
  public_header_rank("${header}" rank area)
  if(rank EQUAL -1)
    problem("unmapped public header ${f}: give it its area in check_layers.cmake")
    continue()
  endif()
  list(APPEND files "${f}|${area}|${rank}")
endforeach()

foreach(entry IN LISTS NARROW_SEAMS)
  string(REPLACE " " ";" entry "${entry}")
  list(POP_FRONT entry from to)
  set(seam_${from}_${to} ${entry})
endforeach()

set(allow_used "")
foreach(record IN LISTS files)
  string(REPLACE "|" ";" record "${record}")
  list(GET record 0 file)
  list(GET record 1 own_area)
  list(GET record 2 own_rank)
  string(REGEX MATCH "^include/" is_public "${file}")
  # A source of src/ holds code, and a compiled one is named by the nearest
  # CMakeLists.txt above it (trees without one skip that half).
  if(file MATCHES "^src/")
    file(STRINGS ${ROOT}/${file} code REGEX "[^ \t\r]" LIMIT_COUNT 1)
    if(NOT code)
      problem("empty source file ${file}: remove it")
    endif()
    if(file MATCHES "\\.(c|cc|cpp)$")
      get_filename_component(dir ${file} DIRECTORY)
      while(NOT EXISTS ${ROOT}/${dir}/CMakeLists.txt AND dir MATCHES "^src/.")
        get_filename_component(dir ${dir} DIRECTORY)
      endwhile()
      if(EXISTS ${ROOT}/${dir}/CMakeLists.txt AND dir MATCHES "^src/.")
        file(RELATIVE_PATH listed ${ROOT}/${dir} ${ROOT}/${file})
        file(READ ${ROOT}/${dir}/CMakeLists.txt build_list)
        string(FIND "${build_list}" "${listed}" at)
        if(at EQUAL -1)
          problem("${file} is in no build list (${dir}/CMakeLists.txt does not name it)")
        endif()
      endif()
    endif()
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(inc "${CMAKE_MATCH_1}")
    set(target_area "")
    set(first_dir "")
    if(inc MATCHES "^([^/]+)/")
      set(first_dir "${CMAKE_MATCH_1}")
    endif()
    if(inc MATCHES "^orvan/(.+)$")
      public_header_rank("${CMAKE_MATCH_1}" target_rank target_area)
      if(target_rank EQUAL -1)
        problem("${file} includes unmapped public header ${inc}")
        continue()
      endif()
    elseif(first_dir AND IS_DIRECTORY "${ROOT}/src/${first_dir}")
      set(target_area "${first_dir}")
      area_rank(${target_area} target_rank)
      if(target_rank EQUAL -1)
        problem("${file} includes ${inc} of unknown area src/${target_area}")
        continue()
      endif()
      if(is_public)
        problem("public header ${file} includes ${inc} from src/")
        continue()
      endif()
    else()
      continue()  # the file's own folder, the standard library, third parties
    endif()
    if(DEFINED seam_${own_area}_${target_area} AND NOT inc MATCHES "^orvan/"
       AND NOT inc IN_LIST seam_${own_area}_${target_area})
      string(REPLACE ";" ", " open "${seam_${own_area}_${target_area}}")
      problem("${file} includes ${inc}: ${own_area} reaches ${target_area} only through include/orvan and ${open}")
    endif()
    if(EXISTS ${declaring_file} AND NOT own_area STREQUAL "tools" AND NOT is_public
       AND target_rank LESS own_rank)
      if(NOT target_area IN_LIST uses_${own_area})
        problem("${file} includes ${inc}, but ${own_area} does not declare ${target_area} (orvan_sdk_area_uses in src/CMakeLists.txt)")
      else()
        list(APPEND used_${own_area} ${target_area})
      endif()
    endif()
    if(target_rank GREATER own_rank)
      set(edge "${file} -> ${inc}")
      if(edge IN_LIST ALLOW)
        list(APPEND allow_used "${edge}")
      else()
        problem("upward include: ${edge} (${own_area} is below ${target_area})")
      endif()
    endif()
  endforeach()
endforeach()

foreach(area IN LISTS declared_areas)
  foreach(used IN LISTS uses_${area})
    if(NOT used IN_LIST used_${area})
      problem("${area} declares ${used} (orvan_sdk_area_uses in src/CMakeLists.txt) but includes none of it")
    endif()
  endforeach()
endforeach()

foreach(edge IN LISTS ALLOW)
  if(NOT edge IN_LIST allow_used)
    problem("allowed upward include no longer occurs, remove it from the allow-list: ${edge}")
  endif()
endforeach()

if(problems)
  foreach(text IN LISTS problems)
    message("layers: ${text}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "layers: ${count} problem(s)")
endif()
list(LENGTH files checked)
message(STATUS "layers: ${checked} files keep to the layers")
