# What `cmake --install` lays out beside the program and the component plugin
# (whose own rules sit with their targets), and the Debian package that CPack
# makes of the same tree:
#
#   bin/tarquelvimostan                        -> ../lib/tarquelvimostan/tarquelvimostan
#   lib/tarquelvimostan/tarquelvimostan        the program
#   lib/tarquelvimostan/automation/qvxmain.so  the data-access component
#   share/applications/tarquelvimostan.desktop
#   share/icons/hicolor/scalable/apps/tarquelvimostan.svg
#   share/icons/hicolor/<N>x<N>/apps/tarquelvimostan.png   16 to 256 pixels,
#                                              the sizes the window carries
#   share/man/man1/tarquelvimostan.1.gz        the manual page, in Spanish
#   share/doc/tarquelvimostan/                 copyright, changelog.Debian.gz,
#                                              the guides, examples/ per engine
#
# The program finds its component plugins beside its own executable, so it
# lives in its own folder under lib/ and bin/ holds only a relative symbolic
# link to it: Qt resolves the link before it looks for automation/.

set(TQV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

file(RELATIVE_PATH _tqv_link_target
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${TQV_INSTALL_LIBEXECDIR}/tarquelvimostan)
set(_tqv_link ${CMAKE_BINARY_DIR}/packaging/tarquelvimostan)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${_tqv_link_target} ${_tqv_link} SYMBOLIC)
install(FILES ${_tqv_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${TQV_PACKAGING_DIR}/tarquelvimostan.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TQV_PACKAGING_DIR}/tarquelvimostan.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The same icon drawn at the theme's usual sizes, for a desktop without SVG
# support; the window carries these same files (src/CMakeLists.txt).
install(DIRECTORY ${TQV_PACKAGING_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
  FILES_MATCHING PATTERN "tarquelvimostan.png")

# Debian wants the manual page and the changelog compressed with gzip -9n
# (no name, no time stamp), so that two builds give the same bytes.
find_program(TQV_GZIP gzip REQUIRED)
function(tqv_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TQV_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
set(_tqv_gz ${CMAKE_BINARY_DIR}/packaging)
tqv_gzip(${TQV_PACKAGING_DIR}/tarquelvimostan.1 ${_tqv_gz}/tarquelvimostan.1.gz)
tqv_gzip(${TQV_PACKAGING_DIR}/changelog ${_tqv_gz}/changelog.Debian.gz)
add_custom_target(tqv_packaging_files ALL
  DEPENDS ${_tqv_gz}/tarquelvimostan.1.gz ${_tqv_gz}/changelog.Debian.gz)

install(FILES ${_tqv_gz}/tarquelvimostan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(TQV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarquelvimostan)
install(FILES ${TQV_PACKAGING_DIR}/copyright ${_tqv_gz}/changelog.Debian.gz
  ${CMAKE_SOURCE_DIR}/docs/operador.md ${CMAKE_SOURCE_DIR}/docs/instalacion.md ${CMAKE_SOURCE_DIR}/docs/diario.md
  ${CMAKE_SOURCE_DIR}/docs/ventana.png ${CMAKE_SOURCE_DIR}/docs/ventana-borrado.png
  DESTINATION ${TQV_DOC_DIR})
install(DIRECTORY ${TQV_PACKAGING_DIR}/examples/ DESTINATION ${TQV_DOC_DIR}/examples)

# The Debian package. dpkg-shlibdeps finds the libraries the program and the
# plugin link (Qt Core, Gui, Widgets, Sql, the C++ runtime); what Qt loads at
# run time it cannot see, so those are listed by hand: the platform plugins
# and the SQLite driver (the demo's and a single desk's engine) are needed
# everywhere; the server drivers are suggested, so that IT installs the one
# their office uses and a desktop gets no client library it never loads.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarquelvimostan)
set(CPACK_PACKAGE_VENDOR "Equipo de Tarquelvimostan")
set(CPACK_PACKAGE_CONTACT "Equipo de Tarquelvimostan <paquetes@tarquelvimostan.com.ar>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarquelvimostan.com.ar/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remueve un despacho duplicado de la base de datos de aduana")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Herramienta de escritorio para los operadores del sistema de despacho\n"
  "aduanero: borra las filas de un despacho de las diecinueve tablas de la\n"
  "base, muestra cada sentencia en un registro de operaciones y devuelve sus\n"
  "archivos RET para volver a procesarlo.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian revision of its own, as a package with changelog.Debian.gz has.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6, hicolor-icon-theme, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "libqt6sql6-psql, libqt6sql6-mysql, libqt6sql6-odbc, odbc-postgresql, odbc-mariadb, tdsodbc")
set(CPACK_STRIP_FILES ON)
include(CPack)
