# Third-party packages and the helpers every area uses.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

# Everything that includes libwebrtc headers links orvan_webrtc, which carries
# the definitions the chosen libwebrtc build needs (packaged or release).
include(${CMAKE_CURRENT_LIST_DIR}/OrvanWebrtc.cmake)

# Our own thread and consistency checks stay on whichever libwebrtc is used;
# only libwebrtc's follow the library.
add_compile_definitions(ORVAN_DCHECKS=1)

include(${CMAKE_CURRENT_LIST_DIR}/OrvanLayers.cmake)

# orvan_sdk_area(<area> <sources...>): one SDK folder as an object library whose
# objects all end up in liborvanet.a (and liborvanet.so when built).
function(orvan_sdk_area area)
  add_library(orvan_${area} OBJECT ${ARGN})
  target_include_directories(orvan_${area} PUBLIC
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(orvan_${area} PUBLIC
    orvan_webrtc nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ORVAN_SDK_AREAS orvan_${area})
endfunction()

# orvan_sdk_area_uses(<area> <used areas...>): the areas <area> builds on, all
# of them below it in ORVAN_SDK_LAYERS; an upward use stops the configuration.
function(orvan_sdk_area_uses area)
  list(FIND ORVAN_SDK_LAYERS ${area} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "SDK area '${area}' is not in ORVAN_SDK_LAYERS (cmake/OrvanLayers.cmake)")
  endif()
  foreach(used IN LISTS ARGN)
    list(FIND ORVAN_SDK_LAYERS ${used} rank)
    if(rank EQUAL -1)
      message(FATAL_ERROR "SDK area '${used}' used by '${area}' is not in ORVAN_SDK_LAYERS")
    endif()
    if(NOT rank LESS own)
      message(FATAL_ERROR "SDK area '${area}' may not use '${used}': it is not below it in ORVAN_SDK_LAYERS")
    endif()
    if(used STREQUAL "wire")
      # wire's objects go into liborvanet.a through its object library.
      target_link_libraries(orvan_${area} PUBLIC orvan_wire_objects)
    else()
      target_link_libraries(orvan_${area} PUBLIC orvan_${used})
    endif()
  endforeach()
endfunction()
