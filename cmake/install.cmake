# `make install` (PREFIX via CMAKE_INSTALL_PREFIX, DESTDIR honoured) and the .deb made by CPack.
#   bin/velotrix                                         the program
#   share/icons/hicolor/256x256/apps/app.velotrix.desktop.png
#   share/applications/app.velotrix.desktop.desktop      handles velotrix:// links
include(GNUInstallDirs)

if(TARGET velotrix)
  install(TARGETS velotrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The tunnel scripts (share/velotrix/tunnel) are installed by the seller module, which owns them.

install(FILES "${CMAKE_SOURCE_DIR}/icons/icon.png"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME app.velotrix.desktop.png)

# The entry names the installed program by its full path, known only at install time (the prefix
# may be changed by `cmake --install --prefix` and is /usr inside the package).
set(VELOTRIX_DESKTOP_TEMPLATE "${CMAKE_SOURCE_DIR}/src/shell/window/velotrix.desktop.in")
install(CODE "set(VELOTRIX_DESKTOP_TEMPLATE \"${VELOTRIX_DESKTOP_TEMPLATE}\")")
install(CODE [[
  file(READ "${VELOTRIX_DESKTOP_TEMPLATE}" entry)
  string(REPLACE "@VELOTRIX_DESKTOP_EXEC@" "${CMAKE_INSTALL_PREFIX}/bin/velotrix" entry "${entry}")
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/app.velotrix.desktop.desktop")
  message(STATUS "Installing: ${target}")
  file(WRITE "${target}" "${entry}")
]])

# Register the link scheme on this machine; a staged install (DESTDIR, packaging) leaves that to
# the package manager's triggers.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    set(apps "${CMAKE_INSTALL_PREFIX}/share/applications")
    find_program(VELOTRIX_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(VELOTRIX_UPDATE_DESKTOP_DATABASE)
      execute_process(COMMAND ${VELOTRIX_UPDATE_DESKTOP_DATABASE} -q "${apps}")
    endif()
    find_program(VELOTRIX_XDG_MIME xdg-mime)
    if(VELOTRIX_XDG_MIME)
      execute_process(COMMAND ${VELOTRIX_XDG_MIME} default app.velotrix.desktop.desktop x-scheme-handler/velotrix
                      RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
    endif()
    find_program(VELOTRIX_ICON_CACHE gtk-update-icon-cache)
    if(VELOTRIX_ICON_CACHE AND EXISTS "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/index.theme")
      execute_process(COMMAND ${VELOTRIX_ICON_CACHE} -q -t "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor"
                      OUTPUT_QUIET ERROR_QUIET)
    endif()
  endif()
]])

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velotrix")
set(CPACK_PACKAGE_VENDOR "Velotrix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Velotrix GPU-rental marketplace")
set(CPACK_PACKAGE_CONTACT "Velotrix <support@velotrix.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, xdg-utils")
include(CPack)
