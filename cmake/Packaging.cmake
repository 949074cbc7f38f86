# Installing lark and packing it: `cmake --install <build>` puts a stripped lark, its man page
# and its bash completion below the prefix; `cpack` in a Linux build makes a .deb, in the
# Windows build a .zip of the static lark.exe.
include(GNUInstallDirs)

# Installed binaries carry no debug information, whatever the build type: the install scripts
# strip when CMAKE_INSTALL_DO_STRIP is set, and this rule runs before the one for lark.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS lark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES doc/lark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completion/lark.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME lark)
endif()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME lark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Event listener that wakes a coding-agent session when something is addressed to it")
set(CPACK_PACKAGE_CONTACT "lark developers <lark@localhost>")
set(CPACK_STRIP_FILES TRUE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The package's dependencies come from the libraries lark links (libc, SQLite).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
