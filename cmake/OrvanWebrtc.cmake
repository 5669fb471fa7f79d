# Which libwebrtc the tree builds against, and what that implies for our code.
#
#   ORVAN_WEBRTC=packaged  Debian's libtg_owt.a: built with debug checks on and
#                          position-dependent. Our code sees it with
#                          DCHECK_ALWAYS_ON and no NDEBUG, and stays static.
#   ORVAN_WEBRTC=release   the same source built as Release + PIC + NDEBUG by
#                          scripts/webrtc-release.sh. Our code that includes
#                          libwebrtc gets NDEBUG, everything is PIC, and
#                          liborvanet.so is built too.
#   ORVAN_WEBRTC=auto      release when the cache holds a build for the current
#                          key, else packaged (the default).
#
# The choice of NDEBUG follows the marker written next to the release build,
# never a hand-set flag: rtc::Thread and PhysicalSocketServer change layout
# with it, and a mismatch corrupts the heap.
#
# Sets: ORVAN_WEBRTC_USED (packaged|release), ORVAN_WEBRTC_SHARED (ON when the
# shared SDK library can be built), target orvan_webrtc.

set(ORVAN_WEBRTC auto CACHE STRING "libwebrtc to build against: auto, packaged or release")
set_property(CACHE ORVAN_WEBRTC PROPERTY STRINGS auto packaged release)
set(ORVAN_WEBRTC_RELEASE_PREFIX "" CACHE PATH
    "Prefix of the release libwebrtc (printed by scripts/webrtc-release.sh); empty: ask the script")

if(NOT ORVAN_WEBRTC MATCHES "^(auto|packaged|release)$")
  message(FATAL_ERROR "ORVAN_WEBRTC must be auto, packaged or release, not '${ORVAN_WEBRTC}'")
endif()

# Reads <prefix>/orvan-webrtc.marker into orvan_marker_<FIELD>; sets
# <out> to an empty string when usable, else to the reason it is not.
function(orvan_read_webrtc_marker prefix out)
  set(marker ${prefix}/orvan-webrtc.marker)
  if(NOT EXISTS ${marker})
    set(${out} "no marker ${marker}" PARENT_SCOPE)
    return()
  endif()
  # A rebuilt library (same prefix) configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${marker})
  file(STRINGS ${marker} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_-]+)=(.*)$")
      string(REPLACE "-" "_" field ${CMAKE_MATCH_1})
      set(orvan_marker_${field} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      set(m_${field} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT m_NDEBUG STREQUAL "1" OR NOT m_PIC STREQUAL "1")
    set(${out} "marker ${marker} does not say NDEBUG=1 and PIC=1" PARENT_SCOPE)
  elseif(NOT EXISTS ${prefix}/lib/cmake/tg_owt/tg_owtConfig.cmake)
    set(${out} "no tg_owt package under ${prefix}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(orvan_release_prefix "${ORVAN_WEBRTC_RELEASE_PREFIX}")
set(orvan_why "")
if(NOT ORVAN_WEBRTC STREQUAL "packaged" AND orvan_release_prefix STREQUAL "")
  # The script knows the key (source, compiler, abseil and protobuf versions,
  # options); --query answers from the cache without building anything.
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/webrtc-release.sh --query
    OUTPUT_VARIABLE orvan_release_prefix
    ERROR_QUIET
    RESULT_VARIABLE orvan_query_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT orvan_query_result EQUAL 0)
    set(orvan_release_prefix "")
    set(orvan_why "no release build cached for the current key (scripts/webrtc-release.sh builds one)")
  endif()
endif()

set(ORVAN_WEBRTC_USED packaged)
if(ORVAN_WEBRTC STREQUAL "packaged")
  set(orvan_why "ORVAN_WEBRTC=packaged")
elseif(NOT orvan_release_prefix STREQUAL "")
  orvan_read_webrtc_marker(${orvan_release_prefix} orvan_unusable)
  if(orvan_unusable STREQUAL "")
    set(ORVAN_WEBRTC_USED release)
    set(orvan_why "ORVAN_WEBRTC=${ORVAN_WEBRTC}, cached build ${orvan_marker_key}")
  else()
    set(orvan_why "${orvan_unusable}")
  endif()
endif()
if(ORVAN_WEBRTC STREQUAL "release" AND NOT ORVAN_WEBRTC_USED STREQUAL "release")
  message(FATAL_ERROR "ORVAN_WEBRTC=release but no usable release libwebrtc: ${orvan_why}. "
                      "Run scripts/webrtc-release.sh (as root) or ORVAN_WEBRTC=release scripts/deps.sh.")
endif()

# The package config is found afresh on every configure, so a build folder
# follows a change of choice instead of keeping the first one found.
unset(tg_owt_DIR CACHE)
if(ORVAN_WEBRTC_USED STREQUAL "release")
  # Seen through a link inside the build folder: the compile lines then name
  # the same include path whatever the key, and ccache (base dir = the source
  # tree, headers hashed by content) keeps its hits when only the patch series
  # changed, recompiling just what includes a changed header.
  set(orvan_release_link ${PROJECT_BINARY_DIR}/webrtc-release)
  file(REMOVE ${orvan_release_link})
  file(CREATE_LINK ${orvan_release_prefix} ${orvan_release_link} SYMBOLIC)
  find_package(tg_owt REQUIRED CONFIG PATHS ${orvan_release_link}/lib/cmake/tg_owt NO_DEFAULT_PATH)
  # The link may now name an older build of the library than the one our
  # binaries were linked with; its files' times would not tell the build tool
  # to link again. A stamp rewritten only when the prefix changes does
  # (orvan_relink_on_webrtc_change below).
  set(orvan_release_stamp ${PROJECT_BINARY_DIR}/webrtc-release.stamp)
  set(orvan_stamped "")
  if(EXISTS ${orvan_release_stamp})
    file(READ ${orvan_release_stamp} orvan_stamped)
  endif()
  if(NOT orvan_stamped STREQUAL orvan_release_prefix)
    file(WRITE ${orvan_release_stamp} "${orvan_release_prefix}")
  endif()
else()
  find_package(tg_owt REQUIRED CONFIG)
endif()
message(STATUS "libwebrtc: ${ORVAN_WEBRTC_USED} (${tg_owt_DIR}) - ${orvan_why}")

add_library(orvan_webrtc INTERFACE)
target_link_libraries(orvan_webrtc INTERFACE tg_owt::tg_owt)
if(ORVAN_WEBRTC_USED STREQUAL "release")
  # Same view of libwebrtc's classes as the library itself: NDEBUG, no
  # DCHECK_ALWAYS_ON. Shared objects need every object PIC.
  target_compile_definitions(orvan_webrtc INTERFACE NDEBUG)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(ORVAN_WEBRTC_SHARED ON)
else()
  # Built with debug checks on: DCHECK_ALWAYS_ON keeps our view of its classes
  # the same as its own, and its thread checks run in our tests.
  target_compile_definitions(orvan_webrtc INTERFACE DCHECK_ALWAYS_ON)
  set(ORVAN_WEBRTC_SHARED OFF)
  message(STATUS "liborvanet.so: not built (the packaged libwebrtc is position-dependent code)")
endif()

# Which of our own changes the libwebrtc found carries (the patch series that
# scripts/webrtc-release.sh applied, named in its marker); none for the
# packaged library. Written into one generated header, read by one source
# file, so a changed series recompiles that file only.
set(ORVAN_WEBRTC_MODS "")
if(ORVAN_WEBRTC_USED STREQUAL "release" AND DEFINED orvan_marker_mods)
  set(ORVAN_WEBRTC_MODS "${orvan_marker_mods}")
endif()
message(STATUS "libwebrtc modifications: ${ORVAN_WEBRTC_MODS}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvan_webrtc_mods.h.in
               ${PROJECT_BINARY_DIR}/generated/orvan_webrtc_mods.h @ONLY)

# Every executable and shared library below `dir` links again when the
# release prefix changes (the stamp above). Called once, after all targets.
function(orvan_relink_on_webrtc_change dir)
  if(NOT DEFINED orvan_release_stamp)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${orvan_release_stamp})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    orvan_relink_on_webrtc_change(${subdir})
  endforeach()
endfunction()
