# Installing and packaging: `cmake --install` puts the engine, its media
# worker, the man page and the docs in place; `cpack` turns the same into a
# .deb whose dependencies dpkg-shlibdeps reads off both executables. The
# version is the project's, here, in the man page and in the changelog alike.
include(GNUInstallDirs)

install(TARGETS vornex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The media worker is the engine's, not a command of its own: beside it in
# libexec, where the engine looks (../libexec/vornex/ from its own folder).
install(TARGETS vornex-media RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornex)

# The man page carries the version; Debian keeps man pages gzipped, and -n
# leaves the time out so the same source gives the same bytes.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../doc/vornex.1.in ${CMAKE_BINARY_DIR}/doc/vornex.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/vornex.1.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/doc/vornex.1 > ${CMAKE_BINARY_DIR}/doc/vornex.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/vornex.1
  VERBATIM)
add_custom_target(vornex_man ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/vornex.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/vornex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/player.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornex)
set(CPACK_PACKAGE_VENDOR vornex)
set(CPACK_PACKAGE_CONTACT "vornex developers <vornex@vornex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local torrent streaming engine for media applications")
set(CPACK_PACKAGE_DESCRIPTION
  "Started by a media application as a child process, it serves the video of\n\
a torrent named by its info hash over HTTP on 127.0.0.1 with byte ranges\n\
while it downloads, fetching the pieces just ahead of the read position\n\
first.")

# What Debian asks of every package besides its files: a machine-readable
# copyright file, and a changelog whose top entry names the package's version
# (gzipped with -n, like the man page, so the bytes do not change from build
# to build). Both come from templates so the version and the contact are the
# ones above; the changelog's date is the day the version was set, and goes
# with it in the template.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(vornex_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binary reads without linking it: the extension to media type table.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS media-types)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CPACK_PACKAGE_NAME})
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package and its staging folder stay in the build folder, wherever cpack runs.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)
