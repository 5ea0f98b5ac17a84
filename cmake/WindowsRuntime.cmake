# On Windows a program finds its DLLs in its own folder first, and Qt finds
# its plugins in folders named after their kind beside the program. So that
# bin/ of a Windows build runs as it stands (under Wine too), as the installed
# folder will, the build copies there what the program, the component and the
# tests load:
#
#   bin/Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Sql.dll Qt6Test.dll
#   bin/libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll   MinGW's run time
#   bin/platforms/qwindows.dll qoffscreen.dll
#   bin/styles/qwindowsvistastyle.dll
#   bin/sqldrivers/qsqlite.dll qsqlodbc.dll
#   bin/translations/qtbase_es.qm    Qt's own texts in Spanish

set(_tqv_runtime_dir ${CMAKE_BINARY_DIR}/bin)

set(_tqv_runtime_copies)
foreach(module Core Gui Widgets Sql Test)
  list(APPEND _tqv_runtime_copies
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${module}> ${_tqv_runtime_dir}/)
endforeach()

foreach(plugin
    platforms:QWindowsIntegrationPlugin
    platforms:QOffscreenIntegrationPlugin
    styles:QWindowsVistaStylePlugin
    sqldrivers:QSQLiteDriverPlugin
    sqldrivers:QODBCDriverPlugin)
  string(REPLACE ":" ";" _parts ${plugin})
  list(GET _parts 0 _kind)
  list(GET _parts 1 _target)
  if(NOT TARGET Qt6::${_target})
    message(FATAL_ERROR "The Qt for Windows has no ${_target}: build it with scripts/windows/toolchain")
  endif()
  list(APPEND _tqv_runtime_copies
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tqv_runtime_dir}/${_kind}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${_target}> ${_tqv_runtime_dir}/${_kind}/)
endforeach()

# The compiler knows where its own run time lies.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE _dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_dll}" OR NOT EXISTS "${_dll}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  list(APPEND _tqv_runtime_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dll} ${_tqv_runtime_dir}/)
endforeach()

# Qt's translations are the same files on every system: Debian's own
# (qt6-translations-l10n, of the same Qt version) serve the Windows build.
# The program looks for them in translations/ beside itself (src/main.cpp).
find_file(TQV_QTBASE_ES_QM qtbase_es.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TQV_QTBASE_ES_QM)
  message(FATAL_ERROR "Qt's Spanish translations are missing: install qt6-translations-l10n "
                      "(scripts/install-deps --windows)")
endif()
list(APPEND _tqv_runtime_copies
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tqv_runtime_dir}/translations
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TQV_QTBASE_ES_QM} ${_tqv_runtime_dir}/translations/)

add_custom_target(tqv_windows_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tqv_runtime_dir}
  ${_tqv_runtime_copies}
  COMMENT "Copying Qt's and MinGW's DLLs and Qt's plugins into bin/"
  VERBATIM)
