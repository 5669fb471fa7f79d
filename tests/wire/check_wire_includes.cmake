# Fails when a file of src/wire includes anything but its own headers, the
# standard library, OpenSSL, nlohmann-json or glib.h (Unicode normalisation of
# telemetry peer ids): wire sits below every SDK area and the tools build it
# without libwebrtc.
# Usage: cmake -DWIRE_DIR=<src/wire> -P check_wire_includes.cmake
file(GLOB files ${WIRE_DIR}/*.h ${WIRE_DIR}/*.cc)
set(bad "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "\"wire/[a-z0-9_]+\\.h\"" OR line MATCHES "<(openssl|nlohmann)/" OR line MATCHES "<glib\\.h>" OR
       line MATCHES "<[a-z_]+>")
      continue()
    endif()
    list(APPEND bad "${file}: ${line}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "src/wire includes outside its allowed set:\n${text}")
endif()
