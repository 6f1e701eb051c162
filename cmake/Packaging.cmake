# Installing the programs with their desktop files, and the Debian package (make package).
# The instrumented builds install nothing: they exist to run the tests.
include_guard(GLOBAL)
include(GNUInstallDirs)

if(QUILLON_SANITIZE OR QUILLON_TSAN OR QUILLON_FUZZ)
  return()
endif()

foreach(prog quillon-gui quillon-cli)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
add_subdirectory(${PROJECT_SOURCE_DIR}/data ${PROJECT_BINARY_DIR}/data)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon-gui)
set(CPACK_PACKAGE_VENDOR Brimlow)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop trading front end for DXtrade and Interactive Brokers")
set(CPACK_PACKAGE_DESCRIPTION
    "One trader watches one brokerage account and trades from the keyboard: account
money figures, positions, the session's orders with FIFO profit and loss, an order
bar and configurable hotkeys, symbol lookup, and short locates. Includes quillon-cli,
which talks to the configured broker from a terminal.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brimlow <quillon@brimlow.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the linked shared libraries (dpkg-shlibdeps). Beyond
# them: the zone database for New York session dates, the CA store for TLS, and a
# Secret Service provider for the credentials.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
