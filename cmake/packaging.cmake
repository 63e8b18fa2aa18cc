# What `cmake --install` puts where, and the packages CPack makes of it: a
# .deb of the native build, a ZIP of the Windows build. The version is the
# project's, in both the package names and their metadata.
include(GNUInstallDirs)

if(WIN32)
  # Windows tools of this kind come as one folder: the programs with their
  # readme and licence beside them, as .txt files in CRLF so that any editor
  # opens them.
  install(TARGETS kelmarin kelmarin-cli RUNTIME DESTINATION .)
  # The reference goes along: the README leaves every option's rules to it.
  foreach(document README.md LICENSE doc/reference.md)
    file(READ ${PROJECT_SOURCE_DIR}/${document} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(stem ${document} NAME_WE)
    file(WRITE ${CMAKE_BINARY_DIR}/package-text/${stem}.txt "${text}")
    install(FILES ${CMAKE_BINARY_DIR}/package-text/${stem}.txt DESTINATION .)
  endforeach()
else()
  install(TARGETS kelmarin-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/doc/kelmarin-cli.1.in ${CMAKE_BINARY_DIR}/kelmarin-cli.1
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kelmarin-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/kelmarin-cli.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelmarin-cli)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_SOURCE_DIR}/doc/reference.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME kelmarin)
# CPack would keep three of the version's four numbers.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kelmarin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore DV video frames from broken files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Kelmarin developers")
  # A binary package's control file has no licence field: the description
  # names it, and the licence itself is in /usr/share/doc/kelmarin.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "kelmarin-cli finds the complete 625/50 or 525/60 DV frames in a damaged
capture (an AVI or MOV whose index is lost, a recording cut off mid-write)
or a disk image, and writes them in order into a raw .dv file.
Licence: MIT.")
endif()
include(CPack)
