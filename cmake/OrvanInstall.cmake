# `cmake --install` puts the SDK where programs outside the tree find it:
#   lib/liborvanet.so*                    the shared SDK (libwebrtc inside)
#   include/orvan/                        the public C and C++ headers
#   lib/cmake/Orvanet/                    find_package(Orvanet): Orvanet::orvanet
#   lib/pkgconfig/orvanet.pc              pkg-config --cflags --libs orvanet
# Only the shared library is installed: the static archive would hand its
# users libwebrtc and a long list of system libraries to link in the right
# order. Without liborvanet.so (packaged libwebrtc) nothing is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET orvanet_shared)
  message(STATUS "install: nothing to install without liborvanet.so (release libwebrtc)")
  return()
endif()

set(orvan_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Orvanet)

set_target_properties(orvanet_shared PROPERTIES EXPORT_NAME orvanet)
install(TARGETS orvanet_shared EXPORT OrvanetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT OrvanetTargets NAMESPACE Orvanet:: DESTINATION ${orvan_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvanetConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvanetConfig.cmake INSTALL_DESTINATION ${orvan_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvanetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvanetConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/OrvanetConfigVersion.cmake DESTINATION ${orvan_cmake_dir})

# Relocatable: the prefix is found from the .pc file's own place, so an
# install with --prefix elsewhere works as it is.
file(RELATIVE_PATH orvan_pc_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvanet.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvanet.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvanet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
