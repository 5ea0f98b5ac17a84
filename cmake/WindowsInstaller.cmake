# The Windows installer and the portable .zip, made from one staged folder
# that is the installed folder as it will be:
#
#   instalador/Tarquelvimostan/
#     tarquelvimostan.exe                     the program (icon, version,
#                                             manifest, the Event Log's
#                                             message table)
#     automation/qvxmain.dll                  the data-access component
#     Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Sql.dll
#     libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll
#     platforms/qwindows.dll  styles/qwindowsvistastyle.dll
#     sqldrivers/qsqlite.dll qsqlodbc.dll
#     translations/qtbase_es.qm               Qt's own texts in Spanish
#     docs/                                   the guides as HTML pages, the
#                                             pictures, the copyright,
#                                             ejemplos/ (the component's
#                                             parameter files for Windows)
#   instalador/tarquelvimostan-1.1.0-x64.msi
#   instalador/tarquelvimostan-1.1.0-x64.zip
#
# Only what the program loads goes in: the tests' Qt Test and offscreen
# platform stay in bin/, and every DLL goes without its debugging sections.
# packaging/windows/make-msi turns the folder into both files (wixl for the
# MSI, packaging/windows/ajustar-msi for what wixl cannot say, CMake's own
# zip writer for the archive). scripts/windows/build --firmar signs them.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TQV_WIXL wixl REQUIRED)
find_program(TQV_WIXL_HEAT wixl-heat REQUIRED)
find_program(TQV_MSIBUILD msibuild REQUIRED)
find_program(TQV_MSIINFO msiinfo REQUIRED)
find_program(TQV_CMARK_GFM cmark-gfm REQUIRED)

# --- what the shipped binaries carry ------------------------------------
# The program: its application manifest (supported Windows versions,
# per-monitor DPI awareness, long paths), embedded by tarquelvimostan.rc.in,
# and the terminal-server-aware mark, so that on a Remote Desktop server
# Windows gives it none of the compatibility shims meant for older
# programs (a per-user copy of the Windows folder, mapped INI files).
set(_tqv_windows_dir ${CMAKE_SOURCE_DIR}/packaging/windows)
set_property(SOURCE ${CMAKE_BINARY_DIR}/src/resources/tarquelvimostan.rc DIRECTORY ${CMAKE_SOURCE_DIR}/src
  APPEND PROPERTY OBJECT_DEPENDS ${_tqv_windows_dir}/tarquelvimostan.exe.manifest)
target_link_options(tarquelvimostan PRIVATE -Wl,--tsaware)
# The component: its version information, which the installer records.
configure_file(${_tqv_windows_dir}/qvxmain.rc.in ${CMAKE_BINARY_DIR}/components/qvxmain/resources/qvxmain.rc @ONLY)
target_sources(qvxmain PRIVATE ${CMAKE_BINARY_DIR}/components/qvxmain/resources/qvxmain.rc)

# The MSI ships the program as a package build makes it, without the
# tests' hooks (TQV_TEST_HOOKS off: -DBUILD_TESTING=OFF). A build with them
# makes no installer: its tests of the installer take the one of the
# package build in TQV_WINDOWS_PACKAGE_DIR (scripts/windows/build makes both,
# the package build in paquete/ inside the tests' one).
if(TQV_TEST_HOOKS)
  set(TQV_WINDOWS_PACKAGE_DIR ${CMAKE_BINARY_DIR}/paquete CACHE PATH
      "The package build (without the tests' hooks) whose installer the tests install")
  set(TQV_INSTALLER_DIR ${TQV_WINDOWS_PACKAGE_DIR}/instalador)
  set(TQV_INSTALLER_STAGE ${TQV_INSTALLER_DIR}/Tarquelvimostan)
  set(TQV_MSI ${TQV_INSTALLER_DIR}/tarquelvimostan-${PROJECT_VERSION}-x64.msi)
  set(TQV_PORTABLE_ZIP ${TQV_INSTALLER_DIR}/tarquelvimostan-${PROJECT_VERSION}-x64.zip)
  return()
endif()

set(TQV_INSTALLER_DIR ${CMAKE_BINARY_DIR}/instalador)
set(TQV_INSTALLER_STAGE ${TQV_INSTALLER_DIR}/Tarquelvimostan)
set(_tqv_stage ${TQV_INSTALLER_STAGE})
set(TQV_MSI ${TQV_INSTALLER_DIR}/tarquelvimostan-${PROJECT_VERSION}-x64.msi)
set(TQV_PORTABLE_ZIP ${TQV_INSTALLER_DIR}/tarquelvimostan-${PROJECT_VERSION}-x64.zip)
set(_tqv_bin ${CMAKE_BINARY_DIR}/bin)

set(_tqv_copy ${CMAKE_COMMAND} -E copy_if_different)
set(_tqv_stage_steps
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_tqv_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tqv_stage}/automation ${_tqv_stage}/platforms ${_tqv_stage}/styles
          ${_tqv_stage}/sqldrivers ${_tqv_stage}/translations ${_tqv_stage}/docs/ejemplos
  COMMAND ${_tqv_copy} $<TARGET_FILE:tarquelvimostan> ${_tqv_stage}/
  COMMAND ${_tqv_copy} $<TARGET_FILE:qvxmain> ${_tqv_stage}/automation/)
# Qt's and MinGW's DLLs and Qt's plugins as tqv_windows_runtime put them in
# bin/ (cmake/WindowsRuntime.cmake).
set(_tqv_dlls
  Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Sql.dll
  libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll
  platforms/qwindows.dll styles/qwindowsvistastyle.dll
  sqldrivers/qsqlite.dll sqldrivers/qsqlodbc.dll)
foreach(file ${_tqv_dlls} translations/qtbase_es.qm)
  get_filename_component(_tqv_sub ${file} DIRECTORY)
  list(APPEND _tqv_stage_steps COMMAND ${_tqv_copy} ${_tqv_bin}/${file} ${_tqv_stage}/${_tqv_sub})
endforeach()
# Every binary without its debugging sections, as the Debian package has
# them: the staged copies only, never bin/ (the tests' debugger uses it) nor
# the toolchain's own files.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "The MinGW-w64 strip was not found: the installer would ship debugging sections")
endif()
list(TRANSFORM _tqv_dlls PREPEND ${_tqv_stage}/ OUTPUT_VARIABLE _tqv_staged_dlls)
list(APPEND _tqv_stage_steps
  COMMAND ${CMAKE_STRIP} --strip-debug ${_tqv_stage}/tarquelvimostan.exe
          ${_tqv_stage}/automation/$<TARGET_FILE_NAME:qvxmain> ${_tqv_staged_dlls})
# The guides as HTML pages, which a desk with nothing installed shows, made
# from the same Markdown as the Debian package's.
set(_tqv_guides operador instalacion diario)
set(_tqv_guide_pages)
foreach(guide ${_tqv_guides})
  set(_tqv_page ${TQV_INSTALLER_DIR}/guias/${guide}.html)
  add_custom_command(OUTPUT ${_tqv_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TQV_INSTALLER_DIR}/guias
    COMMAND ${Python3_EXECUTABLE} ${_tqv_windows_dir}/guia-html ${TQV_CMARK_GFM} ${CMAKE_SOURCE_DIR}/docs/${guide}.md
            ${_tqv_page}
    DEPENDS ${_tqv_windows_dir}/guia-html ${CMAKE_SOURCE_DIR}/docs/${guide}.md
    COMMENT "Writing ${guide}.html"
    VERBATIM)
  list(APPEND _tqv_guide_pages ${_tqv_page})
endforeach()
set(_tqv_docs
  ${_tqv_guide_pages} ${CMAKE_SOURCE_DIR}/docs/ventana.png ${CMAKE_SOURCE_DIR}/docs/ventana-borrado.png
  ${CMAKE_SOURCE_DIR}/packaging/copyright)
# The component's parameter files for Windows (C:\..., ODBC DSNs and
# connection strings).
file(GLOB _tqv_examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/examples/windows/QvxMain-*.ini)
list(APPEND _tqv_stage_steps
  COMMAND ${_tqv_copy} ${_tqv_docs} ${_tqv_stage}/docs/
  COMMAND ${_tqv_copy} ${_tqv_examples} ${_tqv_stage}/docs/ejemplos/)

set(_tqv_make_msi ${_tqv_windows_dir}/make-msi)
add_custom_command(OUTPUT ${TQV_MSI} ${TQV_PORTABLE_ZIP}
  ${_tqv_stage_steps}
  COMMAND ${_tqv_make_msi} ${_tqv_stage} ${PROJECT_VERSION} ${TQV_ICO} ${TQV_MSI} ${TQV_PORTABLE_ZIP}
  DEPENDS tarquelvimostan qvxmain tqv_windows_runtime ${TQV_ICO} ${_tqv_docs} ${_tqv_examples} ${_tqv_make_msi}
          ${_tqv_windows_dir}/tarquelvimostan.wxs ${_tqv_windows_dir}/ajustar-msi
  COMMENT "Building the MSI and the portable zip"
  VERBATIM)
add_custom_target(tqv_msi ALL DEPENDS ${TQV_MSI} ${TQV_PORTABLE_ZIP})
