# What `cmake --install` lays out beside the program and the component plugin
# (whose own rules sit with their targets), and the Debian package that CPack
# makes of the same tree:
#
#   bin/tarquelvimostan                        -> ../lib/tarquelvimostan/tarquelvimostan
#   lib/tarquelvimostan/tarquelvimostan        the program
#   lib/tarquelvimostan/automation/qvxmain.so  the data-access component
#   share/applications/tarquelvimostan.desktop
#   share/icons/hicolor/scalable/apps/tarquelvimostan.svg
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

# The Debian package. dpkg-shlibdeps finds the libraries the program and the
# plugin link (Qt Core, Gui, Widgets, Sql, the C++ runtime); what Qt loads at
# run time it cannot see, so the platform plugins and the SQL drivers that the
# component's parameter file may name are listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarquelvimostan)
set(CPACK_PACKAGE_VENDOR "Tarquelvimostan")
set(CPACK_PACKAGE_CONTACT "Tarquelvimostan <soporte@tarquelvimostan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remueve un despacho duplicado de la base de datos de aduana")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Remueve un despacho duplicado de la base de datos de aduana.\n"
  "Herramienta de escritorio para los operadores del sistema de despacho\n"
  "aduanero: borra las filas de un despacho de las diecinueve tablas de la\n"
  "base, muestra cada sentencia en un registro de operaciones y devuelve sus\n"
  "archivos RET para volver a procesarlo.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-qpa-plugins, libqt6sql6-sqlite, libqt6sql6-psql, libqt6sql6-odbc, libqt6sql6-mysql")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6, hicolor-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)
