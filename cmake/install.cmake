# `make install` (PREFIX via CMAKE_INSTALL_PREFIX, DESTDIR honoured) and the .deb made by CPack.
#   bin/velotrix                                         the program
#   share/applications/app.velotrix.desktop.desktop      handles velotrix:// links
#   share/icons/hicolor/{48x48,...,256x256,scalable}/apps/app.velotrix.desktop.{png,svg}
#   share/metainfo/app.velotrix.desktop.metainfo.xml     what software centres show
#   share/man/man1/velotrix.1.gz, share/doc/velotrix/{copyright,changelog.gz}
# `make uninstall` removes what the last install wrote (build/install_manifest.txt).
include(GNUInstallDirs)

if(TARGET velotrix)
  install(TARGETS velotrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (the package) also drops the compiler's notes, which Debian does not ship.
  install(CODE "set(VELOTRIX_OBJCOPY \"${CMAKE_OBJCOPY}\")")
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP AND VELOTRIX_OBJCOPY)
      execute_process(COMMAND "${VELOTRIX_OBJCOPY}" --remove-section=.comment --remove-section=.note
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/velotrix" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  ]])
endif()

# The tunnel scripts (share/velotrix/tunnel) are installed by the seller module, which owns them.

foreach(size 48 64 128 256)
  set(png "${CMAKE_SOURCE_DIR}/icons/icon-${size}.png")
  if(size EQUAL 256)
    set(png "${CMAKE_SOURCE_DIR}/icons/icon.png")
  endif()
  install(FILES "${png}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME app.velotrix.desktop.png)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/icon.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME app.velotrix.desktop.svg)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/app.velotrix.desktop.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the changelog go compressed as Debian wants them: best compression, no name
# or time stamp in the header, so the same sources give the same bytes.
set(VELOTRIX_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")
set(velotrix_compressed "")
foreach(doc velotrix.1 changelog)
  add_custom_command(OUTPUT "${VELOTRIX_PACKAGING_OUT}/${doc}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/packaging/${doc}" "${VELOTRIX_PACKAGING_OUT}/${doc}"
    COMMAND gzip -9nf "${VELOTRIX_PACKAGING_OUT}/${doc}"
    DEPENDS "${CMAKE_SOURCE_DIR}/packaging/${doc}" VERBATIM)
  list(APPEND velotrix_compressed "${VELOTRIX_PACKAGING_OUT}/${doc}.gz")
endforeach()
add_custom_target(velotrix_packaging_docs ALL DEPENDS ${velotrix_compressed})
install(FILES "${VELOTRIX_PACKAGING_OUT}/velotrix.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${VELOTRIX_PACKAGING_OUT}/changelog.gz" "${CMAKE_SOURCE_DIR}/packaging/copyright"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velotrix)

# The entry names the installed program by its full path, known only at install time (the prefix
# may be changed by `cmake --install --prefix` and is /usr inside the package).
set(VELOTRIX_DESKTOP_TEMPLATE "${CMAKE_SOURCE_DIR}/src/shell/window/velotrix.desktop.in")
install(CODE "set(VELOTRIX_DESKTOP_TEMPLATE \"${VELOTRIX_DESKTOP_TEMPLATE}\")")
install(CODE [[
  file(READ "${VELOTRIX_DESKTOP_TEMPLATE}" entry)
  string(REPLACE "@VELOTRIX_DESKTOP_EXEC@" "${CMAKE_INSTALL_PREFIX}/bin/velotrix" entry "${entry}")
  set(installed "${CMAKE_INSTALL_PREFIX}/share/applications/app.velotrix.desktop.desktop")
  message(STATUS "Installing: $ENV{DESTDIR}${installed}")
  file(WRITE "$ENV{DESTDIR}${installed}" "${entry}")
  # In the manifest like every other file (without DESTDIR), so that uninstall finds it.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
]])

# Register the link scheme with the desktop database of the prefix; a staged install (DESTDIR,
# packaging) leaves that to the package manager's triggers. Which program a user opens such links
# with stays the user's choice: no per-user default is written.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    set(apps "${CMAKE_INSTALL_PREFIX}/share/applications")
    find_program(VELOTRIX_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(VELOTRIX_UPDATE_DESKTOP_DATABASE)
      execute_process(COMMAND ${VELOTRIX_UPDATE_DESKTOP_DATABASE} -q "${apps}")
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Velotrix GPU-rental marketplace")
set(CPACK_PACKAGE_DESCRIPTION [[
Velotrix is one desktop program for both sides of a GPU-rental marketplace.

Renters split Blender renders into priced chunks, submit them, follow them
and bring the frames home. They also rent remote GPUs for JupyterLab, SSH
code editors, local CUDA containers, saved workspaces and streamed desktops,
paid from prepaid credits.

Hosts scan their machine, see what its idle GPU would earn, register it as a
seller and render the chunks the marketplace assigns to it, also without a
window (velotrix seller). From a shell, velotrix invoke runs any of the
program's commands.]])
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velotrix.app")
set(CPACK_PACKAGE_CONTACT "Velotrix <support@velotrix.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's libraries load from a module inside the program file, which the dependency scan
# cannot see: they are named here.
if(VELOTRIX_WINDOW_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VELOTRIX_WINDOW_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reading and rendering scenes, the program's main road, needs Blender; SSH reaches rented machines.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "blender, openssh-client, xdg-utils")
# The notebook kernel agent and the notebook launcher run on Python (the agent sandboxed with
# bubblewrap); the locked-down render worker and local CUDA containers run on Docker.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "python3, python3-jupyter-client, python3-ipykernel, python3-websocket, bubblewrap, docker.io")
include(CPack)
