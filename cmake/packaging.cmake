# A Debian package of the library, its header, pkg-config file, CMake package
# and the orlevant tool: `cpack` in the build folder. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package that installs under /usr (the
# pkg-config file records the prefix chosen at configure time).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlevant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Orlevant masters a folder, above all a Blu-ray BDMV/CERTIFICATE tree, into a disc image in the UDF 2.50 format with a Metadata Partition. The package holds the shared and static library, its header, a pkg-config file, a CMake package and the orlevant command-line tool.")
set(CPACK_PACKAGE_CONTACT "Orlevant developers <orlevant@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the library of the same package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
include(CPack)
