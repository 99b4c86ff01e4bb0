# The distribution's hardening flags, as dpkg-buildflags gives them with
# every hardening feature on: fortified C library calls (_FORTIFY_SOURCE),
# the stack protector, and a relocation table made read-only and resolved
# at start (relro, now).  Only those flags are taken: optimisation, debug
# information and warnings stay the build type's and the project's.
# Fortifying needs the optimiser, and the sanitizers bring checks of their
# own, so an unoptimised or sanitized build takes none; without
# dpkg-buildflags (not a Debian system) none are added either.
option(VARKEL_HARDEN "Build with the distribution's hardening flags" ON)
find_program(VARKEL_DPKG_BUILDFLAGS dpkg-buildflags)

# varkel_hardening_flags(<kind> <regex> <out>): the flags of dpkg-buildflags'
# <kind> (CPPFLAGS, CXXFLAGS, LDFLAGS) that match <regex>.
function(varkel_hardening_flags kind regex out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${VARKEL_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags INCLUDE REGEX "${regex}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(VARKEL_HARDEN AND VARKEL_DPKG_BUILDFLAGS AND NOT VARKEL_SANITIZE AND NOT VARKEL_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  varkel_hardening_flags(CPPFLAGS "^-D_FORTIFY_SOURCE=" fortify)
  varkel_hardening_flags(CXXFLAGS "^-fstack-protector|^-fstack-clash-protection$|^-fcf-protection" protector)
  varkel_hardening_flags(LDFLAGS "^-Wl,-z,(relro|now)$" relocations)
  add_compile_options(${fortify} ${protector})
  add_link_options(${relocations})
endif()
