# Installing lark and packing it: `cmake --install <build>` puts a stripped lark, its man page
# and its bash completion below the prefix; `cpack` in a Linux build makes a .deb, in the
# Windows build a .zip of the static lark.exe.
include(GNUInstallDirs)

# Installed binaries carry no debug information, whatever the build type: the install scripts
# strip when CMAKE_INSTALL_DO_STRIP is set, and this rule runs before the one for lark.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS lark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET lark-relay)
  install(TARGETS lark-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Who answers for the package; set it to a real address when packing a release
# (-DLARK_PACKAGE_MAINTAINER="Name <address>").
set(LARK_PACKAGE_MAINTAINER "lark developers <lark-developers@example.org>" CACHE STRING
    "Maintainer named in the package and its changelog")

if(NOT WIN32)
  # The man page and the changelog go in compressed, as Debian's policy asks (gzip -9n: no
  # name or time stamp inside, so the bytes depend on the text alone).
  string(TIMESTAMP LARK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(doc/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
  find_program(LARK_GZIP gzip REQUIRED)
  set(man_page_gz ${CMAKE_BINARY_DIR}/lark.1.gz)
  set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${man_page_gz}
                     COMMAND ${LARK_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/lark.1 > ${man_page_gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/doc/lark.1 VERBATIM)
  add_custom_command(OUTPUT ${changelog_gz}
                     COMMAND ${LARK_GZIP} -9n -c ${CMAKE_BINARY_DIR}/changelog > ${changelog_gz}
                     DEPENDS ${CMAKE_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(lark_compressed_docs ALL DEPENDS ${man_page_gz} ${changelog_gz})
  install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(TARGET lark-relay)
    set(relay_man_page_gz ${CMAKE_BINARY_DIR}/lark-relay.1.gz)
    add_custom_command(OUTPUT ${relay_man_page_gz}
                       COMMAND ${LARK_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/lark-relay.1 > ${relay_man_page_gz}
                       DEPENDS ${PROJECT_SOURCE_DIR}/doc/lark-relay.1 VERBATIM)
    add_custom_target(lark_relay_man_page ALL DEPENDS ${relay_man_page_gz})
    install(FILES ${relay_man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES completion/lark.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME lark)
  install(FILES completion/_lark DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES completion/lark.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  install(FILES doc/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME lark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wakes a coding-agent session when something is addressed to it")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "lark listens for one agent session of a coding-agent host and wakes it\n"
    "when something is addressed to it: a message from another agent over\n"
    "loopback TCP or queued in the agent's SQLite spool, a timed alarm, a file\n"
    "dropped by the host, a stop request, or a newer installed build to hand\n"
    "over to. Events go to standard output, one line each.")
set(CPACK_PACKAGE_CONTACT "${LARK_PACKAGE_MAINTAINER}")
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
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LARK_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
endif()
include(CPack)
