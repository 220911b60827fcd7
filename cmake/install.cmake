# Installation in the layout that packaged mode recognises (runtime_paths): the program under
# its product name, and its resources in a folder beside it — share/kalvo-rundgang-generator/
# next to bin/ on Linux and macOS, resources\ next to the .exe on Windows. CPack packs the same
# tree as a Debian package: cpack -G DEB in the build folder.
set(KALVO_PROGRAM_NAME "Kalvo-Rundgang-Generator")
if(WIN32)
  set(KALVO_INSTALL_BINDIR ".")
  set(KALVO_INSTALL_RESOURCEDIR "resources")
else()
  set(KALVO_INSTALL_BINDIR "bin")
  set(KALVO_INSTALL_RESOURCEDIR "share/kalvo-rundgang-generator")
endif()

# The build tree keeps the name kalvo_tour_app (tests and development mode rely on it); only
# the installed copy carries the product name.
install(PROGRAMS $<TARGET_FILE:kalvo_tour_app> DESTINATION ${KALVO_INSTALL_BINDIR}
        RENAME ${KALVO_PROGRAM_NAME}${CMAKE_EXECUTABLE_SUFFIX})
if(CMAKE_STRIP AND NOT WIN32)
  # A program installed with PROGRAMS is not stripped by "--strip" or CPACK_STRIP_FILES itself.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KALVO_INSTALL_BINDIR}/${KALVO_PROGRAM_NAME}\")
    endif()")
endif()

# The built viewer is made by npm (scripts/setup); a tree without it installs the rest, and the
# installed program then cannot build sites, which the warning says.
set(KALVO_WEB_DIST ${CMAKE_SOURCE_DIR}/webapp/dist)
install(CODE "
  if(NOT EXISTS \"${KALVO_WEB_DIST}/index.html\")
    message(WARNING \"webapp/dist fehlt: Das installierte Programm kann ohne den gebauten \"
                    \"Rundgang-Viewer keine Websites erzeugen. Vorher scripts/setup ausführen.\")
  endif()")
install(DIRECTORY ${KALVO_WEB_DIST}/ DESTINATION ${KALVO_INSTALL_RESOURCEDIR}/webapp/dist
        OPTIONAL)
# The viewer's page names the program in its hints; the installed copy names it as installed.
install(CODE "set(kalvo_program \"${KALVO_PROGRAM_NAME}\")
set(kalvo_page \"${KALVO_INSTALL_RESOURCEDIR}/webapp/dist/index.html\")")
install(CODE [[
  set(kalvo_page "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${kalvo_page}")
  if(EXISTS "${kalvo_page}")
    file(READ "${kalvo_page}" kalvo_text)
    string(REPLACE "content=\"kalvo_tour_app\"" "content=\"${kalvo_program}\"" kalvo_text "${kalvo_text}")
    file(WRITE "${kalvo_page}" "${kalvo_text}")
  endif()
]])
# The report page's script is built from its modules, like the viewer (scripts/setup).
set(KALVO_REPORT_SCRIPT ${CMAKE_SOURCE_DIR}/kalvo_tour/proposal_assets/proposals-v3.js)
install(CODE "
  if(NOT EXISTS \"${KALVO_REPORT_SCRIPT}\")
    message(WARNING \"proposals-v3.js fehlt: Das installierte Programm kann ohne das gebaute \"
                    \"Skript der Vorschlagsseite keine Vorschläge erzeugen. Vorher scripts/setup \"
                    \"ausführen.\")
  endif()")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/kalvo_tour/proposal_assets/
        DESTINATION ${KALVO_INSTALL_RESOURCEDIR}/kalvo_tour/proposal_assets)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION ${KALVO_INSTALL_RESOURCEDIR}/assets)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/profiles/ DESTINATION ${KALVO_INSTALL_RESOURCEDIR}/profiles
        OPTIONAL)

if(UNIX AND NOT APPLE)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/kalvo-rundgang-generator.desktop
          DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/kalvo-tour-logo.svg
          DESTINATION share/icons/hicolor/scalable/apps RENAME kalvo-rundgang-generator.svg)
endif()

set(CPACK_PACKAGE_NAME "kalvo-rundgang-generator")
set(CPACK_PACKAGE_VENDOR "Olvenko Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Erzeugt aus einem Ordner mit 360°-Panoramafotos einen lokalen virtuellen Rundgang")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Olvenko Software")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opens the browser; a missing opener only means the address has to be opened by hand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# Qt's own dialogs and menus in the window speak German only with Qt's translation files; the
# libraries themselves come from the shared-library dependencies.
if(KALVO_BUILD_GUI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
endif()
include(CPack)
