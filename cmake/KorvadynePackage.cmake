# The CMake package that client modules find with find_package(korvadyne).
include(CMakePackageConfigHelpers)

set(KORVADYNE_CMAKE_DIR ${SKBUILD_PROJECT_NAME}/share/cmake/korvadyne)

# Header-only interface: the public header, plus pybind11 so that a client's
# `Data` has the very layout of ours.
add_library(korvadyne_headers INTERFACE)
target_include_directories(korvadyne_headers INTERFACE
                           $<INSTALL_INTERFACE:${SKBUILD_PROJECT_NAME}/include>)
target_link_libraries(korvadyne_headers INTERFACE pybind11::headers)
set_target_properties(korvadyne_headers PROPERTIES EXPORT_NAME headers)

install(TARGETS korvadyne_headers EXPORT korvadyneTargets)
# Paths in the export are relative to its own location, so the package can move.
install(EXPORT korvadyneTargets NAMESPACE korvadyne:: DESTINATION ${KORVADYNE_CMAKE_DIR})

configure_package_config_file(cmake/korvadyneConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/korvadyneConfig.cmake
                              INSTALL_DESTINATION ${KORVADYNE_CMAKE_DIR})
# The capsule name carries the interface version; within one major version a
# newer korvadyne serves older clients.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvadyneConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
# The pybind11 range goes with it: clients build against the very range korvadyne did.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvadyneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/korvadyneConfigVersion.cmake
              ${CMAKE_CURRENT_SOURCE_DIR}/cmake/KorvadynePybind11.cmake
        DESTINATION ${KORVADYNE_CMAKE_DIR})
