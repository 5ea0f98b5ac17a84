# The optimised builds (Release, RelWithDebInfo, MinSizeRel: what test.sh,
# run.sh and the Debian package build) are hardened as Debian hardens its own
# packages. The flags come from dpkg-buildflags with every hardening feature
# on (stack protector, _FORTIFY_SOURCE, format checks, RELRO, BIND_NOW, and
# on newer releases stack-clash and control-flow protection), read once at
# configure time; where the tool does not exist a fixed list stands in for
# what Debian 12 gives. Only the hardening flags are taken: optimisation and
# debug information are the build type's, and the path-mapping flags of
# reproducible builds would hide the sources from a debugger and from
# QFINDTESTDATA.
#
# A Debug build gets none of them: _FORTIFY_SOURCE needs optimisation.
#
# Every target is position independent: executables are PIE (-pie at link),
# the plugin MODULEs and anything linked into them plain -fPIC. Qt built with
# reduce-relocations asks -fPIC of all code that uses it, which its targets
# add themselves; -fPIC code linked with -pie is still a PIE.
#
#   TQV_HARDENING_COMPILE_FLAGS  the compile flags applied (a list)
#   TQV_HARDENING_LINK_FLAGS     the link flags applied (a list)
#   TQV_HARDENING_CONFIG         a generator expression, true in the
#                                configurations that must be hardened
#                                (whether or not TQV_HARDENING is on: the
#                                package's test fails on one built without)

option(TQV_HARDENING "Build the optimised configurations with Debian's hardening flags" ON)

# (A Windows image is made relocatable by the linker flags below instead.)
if(NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE _tqv_pie_output LANGUAGES CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "The linker cannot make position-independent executables: ${_tqv_pie_output}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

set(TQV_HARDENING_CONFIG "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(TQV_HARDENING_COMPILE_FLAGS)
set(TQV_HARDENING_LINK_FLAGS)

# One kind of dpkg-buildflags's flags as a list, without the build type's and
# the reproducibility flags; empty when the tool failed.
function(_tqv_dpkg_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${TQV_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags
    ERROR_VARIABLE error
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(WARNING "dpkg-buildflags --get ${kind} failed (${rc}): ${error}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|f(file|debug|macro)-prefix-map=.*)$")
  # On a compiler that does not make PIE by default, dpkg adds a GCC-only
  # profile file of its own (under /usr/share/dpkg/); CMake's own PIE
  # handling does the same for any compiler, so that flag is left out.
  list(FILTER flags EXCLUDE REGEX "/share/dpkg/")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

if(TQV_HARDENING)
  find_program(TQV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(TQV_DPKG_BUILDFLAGS)
    _tqv_dpkg_buildflags(CPPFLAGS _tqv_cppflags)
    _tqv_dpkg_buildflags(CXXFLAGS _tqv_cxxflags)
    _tqv_dpkg_buildflags(LDFLAGS _tqv_ldflags)
    set(TQV_HARDENING_COMPILE_FLAGS ${_tqv_cppflags} ${_tqv_cxxflags})
    set(TQV_HARDENING_LINK_FLAGS ${_tqv_ldflags})
  endif()
  if(NOT TQV_HARDENING_COMPILE_FLAGS OR NOT TQV_HARDENING_LINK_FLAGS)
    # Debian 12's dpkg-buildflags with hardening=+all, on a compiler that
    # makes PIE by default.
    set(TQV_HARDENING_COMPILE_FLAGS
      -Wdate-time -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
    set(TQV_HARDENING_LINK_FLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  if(WIN32)
    # A Windows program is no ELF file: it has no RELRO and no BIND_NOW, and
    # MinGW's linker refuses -z. Their counterparts are asked of the linker
    # instead: a relocatable image that the loader places at random
    # (high-entropy, 64-bit), and data pages that never execute. MinGW's C
    # library has neither the stack protector's guard nor the checked copies
    # that _FORTIFY_SOURCE calls; GCC's libssp has both, linked in whole so
    # that no libssp-0.dll has to travel with the program.
    list(FILTER TQV_HARDENING_LINK_FLAGS EXCLUDE REGEX "^-Wl,-z,")
    list(APPEND TQV_HARDENING_LINK_FLAGS -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -Wl,-Bstatic,-lssp,-Bdynamic")
  endif()
  list(REMOVE_DUPLICATES TQV_HARDENING_COMPILE_FLAGS)
  message(STATUS "Hardening (Release, RelWithDebInfo, MinSizeRel): ${TQV_HARDENING_COMPILE_FLAGS}; "
                 "link: ${TQV_HARDENING_LINK_FLAGS}")
  foreach(flag IN LISTS TQV_HARDENING_COMPILE_FLAGS)
    add_compile_options("$<${TQV_HARDENING_CONFIG}:${flag}>")
  endforeach()
  foreach(flag IN LISTS TQV_HARDENING_LINK_FLAGS)
    add_link_options("$<${TQV_HARDENING_CONFIG}:${flag}>")
  endforeach()
endif()
