# What `cmake --install` puts under the prefix: the shared library (with its SONAME link and the
# development link), the public header, the load probe, a pkg-config file and a CMake package.
# Everything else the build makes (tests, benchmarks, fuzz targets, examples) stays in the tree.

install(TARGETS qv64 EXPORT QuilvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/quilvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quilvane_windows_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The header is the only include directory a user needs.
target_include_directories(qv64 INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# pkg-config: paths relative to the .pc file, so the prefix can be chosen at install time
# (`cmake --install build --prefix DIR`) and the tree moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QV_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_TO_PREFIX}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/qv64.pc.in ${CMAKE_BINARY_DIR}/qv64.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qv64.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilvane)
install(EXPORT QuilvaneTargets NAMESPACE Quilvane:: DESTINATION ${QV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QuilvaneConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/QuilvaneConfig.cmake
                              INSTALL_DESTINATION ${QV_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuilvaneConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuilvaneConfig.cmake ${CMAKE_BINARY_DIR}/QuilvaneConfigVersion.cmake
        DESTINATION ${QV_CMAKE_PACKAGE_DIR})
