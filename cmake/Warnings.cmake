# TQV_STRICT_WARNINGS: the project's own code compiled with the stricter
# warnings on top of -Wall -Wextra, each of them an error. Qt's headers are
# not judged: its imported targets reach the compiler as system include
# folders (-isystem), where GCC and Clang report nothing.
# test.sh's build turns it on, so that no change lands with a warning; a
# user's own build (run.sh, the package) is not stopped by a newer compiler's
# new warning.
option(TQV_STRICT_WARNINGS "Compile the project's code with -Werror and the strict warning set" OFF)

set(TQV_STRICT_WARNING_FLAGS -Wshadow -Wconversion -Wsign-conversion -Wpedantic -Wold-style-cast)
if(TQV_STRICT_WARNINGS)
  add_compile_options(-Werror ${TQV_STRICT_WARNING_FLAGS})
endif()
