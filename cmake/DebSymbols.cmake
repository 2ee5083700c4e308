# Writes the libsqlr0 symbols control file from the built shared object:
# every exported symbol, each with the version that first had it. The
# template keeps those versions for the functions the header has declared;
# a symbol it does not list gets this build's version. A symbol the template
# lists that the library no longer exports fails the build (dpkg-gensymbols
# -c1): it would break hosts built against an earlier release.
#
#   cmake -D GENSYMBOLS=... -D LIBRARY=... -D TEMPLATE=... -D VERSION=... -D WORK=... -D OUT=... -P DebSymbols.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/root")
execute_process(
  COMMAND "${GENSYMBOLS}" -q -plibsqlr0 "-v${VERSION}" "-P${WORK}/root" "-e${LIBRARY}"
          "-I${TEMPLATE}" "-O${WORK}/symbols" -c1
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-gensymbols failed (${rc}): a symbol of ${TEMPLATE} is missing from ${LIBRARY}")
endif()
file(COPY_FILE "${WORK}/symbols" "${OUT}" ONLY_IF_DIFFERENT)
