# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
include(GNUInstallDirs)

install(TARGETS kaven kvmaint RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sample/board/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kaven/board)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages and the changelog go in compressed, without a time stamp in the gzip header, so that a rebuild of the
# same sources gives the same bytes.
set(KAVEN_COMPRESSED)
foreach(source man/kaven.1 man/kvmaint.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${CMAKE_BINARY_DIR}/packaging/${name}
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND KAVEN_COMPRESSED ${compressed})
endforeach()
add_custom_target(kaven_compressed_docs ALL DEPENDS ${KAVEN_COMPRESSED})
install(FILES ${CMAKE_BINARY_DIR}/packaging/kaven.1.gz ${CMAKE_BINARY_DIR}/packaging/kvmaint.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kaven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The KAVEN Team")
set(CPACK_PACKAGE_CONTACT "The KAVEN Team <kaven@kaven.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS door that brings RIPscrip callers' icons up to date")
set(CPACK_PACKAGE_DESCRIPTION
    "KAVEN is a door for bulletin board systems. Started by the board for one\n\
caller, it tests that the caller's terminal speaks RIPscrip, asks the terminal\n\
which of the board's icon files it lacks, and sends those by Zmodem, as one\n\
archive or one by one into the terminal's icon directory. KVMAINT, the sysop's\n\
utility, keeps the door's icon list in line with the icon directory.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zip")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (cmake/toolchain-*.cmake) is packaged for the machine it runs on, not for the one that built it.
if(KAVEN_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KAVEN_DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
