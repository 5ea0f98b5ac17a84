# The two ends of the tests' own folders (tests/CMakeLists.txt), run by
# CTest as `cmake -DTQV_TEST_HOME_ROOT=<build>/test-home
# -DTQV_TEST_HOME_STEP=prepare|check -P TestHome.cmake`.
#
#   prepare  empties test-home/, so that no test starts with what an earlier
#            run left in its folders, and makes test-home/home: the HOME of
#            every test, empty and read-only (0500). A test run by an
#            ordinary user that writes there fails at once.
#   check    after the last test: test-home/home must still be empty. Root
#            writes through the read-only bits, so this is what catches a
#            test run as root that wrote into its HOME.

if(NOT TQV_TEST_HOME_ROOT MATCHES "^/.+/test-home$")
  message(FATAL_ERROR "TestHome.cmake: TQV_TEST_HOME_ROOT must be an absolute <build>/test-home, "
                      "not '${TQV_TEST_HOME_ROOT}'")
endif()
set(home ${TQV_TEST_HOME_ROOT}/home)

if(TQV_TEST_HOME_STEP STREQUAL "prepare")
  if(EXISTS ${home})
    # A test run as an ordinary user may have left the folder without its
    # write bit; give it back so that it can be removed.
    file(CHMOD ${home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  file(REMOVE_RECURSE ${TQV_TEST_HOME_ROOT})
  file(MAKE_DIRECTORY ${home})
  file(CHMOD ${home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
elseif(TQV_TEST_HOME_STEP STREQUAL "check")
  if(NOT IS_DIRECTORY ${home})
    message(FATAL_ERROR "The tests' HOME ${home} is gone: a test removed or replaced it")
  endif()
  file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${home} ${home}/* ${home}/.*)
  list(FILTER left EXCLUDE REGEX "^\\.\\.?$")
  if(left)
    list(JOIN left "\n  " shown)
    message(FATAL_ERROR "Tests wrote into their HOME (${home}), which must stay empty:\n  ${shown}")
  endif()
  message(STATUS "The tests' HOME is still empty: ${home}")
else()
  message(FATAL_ERROR "TestHome.cmake: TQV_TEST_HOME_STEP must be prepare or check")
endif()
