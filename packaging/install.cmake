# Install rules (GNU directories) and the Debian package, made by CPack (scripts/package).
include(GNUInstallDirs)

set(kestrane_resources ${PROJECT_SOURCE_DIR}/resources)

install(TARGETS kestrane-query RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(KESTRANE_GUI)
  install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The desktop entry, the AppStream metainfo and the icon all carry the application's id.
install(FILES ${kestrane_resources}/${KESTRANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${kestrane_resources}/${KESTRANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64)
  install(FILES ${kestrane_resources}/icons/kestrane-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${KESTRANE_APP_ID}.png)
endforeach()
install(FILES ${kestrane_resources}/icons/kestrane.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${KESTRANE_APP_ID}.svg)

# kestrane-query's daily watch as a systemd user service and timer (systemctl --user enable --now
# kestrane-watch.timer).
# The service names the program where it is installed: made at install time, for the prefix given then.
install(CODE "
  file(READ \"${kestrane_resources}/kestrane-watch.service.in\" text)
  string(REPLACE \"@KESTRANE_QUERY_PATH@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrane-query\" text \"\${text}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/kestrane-watch.service\" \"\${text}\")")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrane-watch.service ${kestrane_resources}/kestrane-watch.timer
  DESTINATION lib/systemd/user)

# Manual pages and the Debian changelog go out compressed, reproducibly (no name, no time in the gzip).
find_program(KESTRANE_GZIP gzip REQUIRED)
set(kestrane_gzipped)
foreach(source docs/man/kestrane.1 docs/man/kestrane-query.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz
    COMMAND ${KESTRANE_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND kestrane_gzipped ${out})
endforeach()
add_custom_target(kestrane_gzipped ALL DEPENDS ${kestrane_gzipped})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gz/kestrane.1.gz ${CMAKE_CURRENT_BINARY_DIR}/gz/kestrane-query.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrane)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gz/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrane)

# The Debian package: kestrane_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "The Kestrane developers")
set(CPACK_PACKAGE_CONTACT "The Kestrane developers <kestrane@kestrane.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "look up the traffic violations of a 川E small car")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_notes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KESTRANE_HOME_URL})
# The extended description (CPack puts the summary above it and indents it; an empty line parts paragraphs).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrane looks up the traffic violations recorded against one small car whose
plate begins with 川E: it downloads the traffic-police site's result page for
the plate, reads the violation rows out of its table, fills in the reason, the
penalty points and the fine from built-in code tables, and lists them with a
one-line total.

The package holds the Qt window (kestrane, with a Chinese interface) and the
command-line front end kestrane-query, which prints the list as a table or as
JSON.")
# The libraries the programs link come from dpkg-shlibdeps; libcurl is loaded on the first download
# (dlopen) and so is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# The desktop notice of kestrane-query --notify loads GIO when it is first needed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
