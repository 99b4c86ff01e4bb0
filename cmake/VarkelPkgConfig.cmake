# varkel_pkg_config_target(<prefix> <module>): finds a pkg-config module and
# makes the imported target Varkel::<prefix> from what pkg-config reported.
#
# FindPkgConfig's own IMPORTED_TARGET puts a module's `-isystem DIR` among
# the include directories on the configure that ran pkg-config, and among
# the compile flags on every later configure (it rebuilds the target from
# the cached values): the compile line of every object that sees the target
# changes once, and the second build compiles everything again.  This target
# is made from the cached values on every configure, so it is the same each
# time.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

# Splits a module's other compile flags into its system include directories
# and the rest.
function(_varkel_pkg_split_cflags flags out_system out_options)
  set(system_dirs)
  set(options)
  set(next_is_dir FALSE)
  foreach(flag IN LISTS flags)
    if(next_is_dir)
      list(APPEND system_dirs "${flag}")
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND system_dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set(${out_system} "${system_dirs}" PARENT_SCOPE)
  set(${out_options} "${options}" PARENT_SCOPE)
endfunction()

# Splits a module's link flags into library directories, library names and
# the rest.
function(_varkel_pkg_split_ldflags flags out_dirs out_libs out_options)
  set(dirs)
  set(libs)
  set(options)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-L(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l(.+)$")
      list(APPEND libs "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set(${out_dirs} "${dirs}" PARENT_SCOPE)
  set(${out_libs} "${libs}" PARENT_SCOPE)
  set(${out_options} "${options}" PARENT_SCOPE)
endfunction()

function(varkel_pkg_config_target prefix module)
  pkg_check_modules(${prefix} REQUIRED ${module})
  _varkel_pkg_split_cflags("${${prefix}_CFLAGS_OTHER}" system_dirs compile_options)
  _varkel_pkg_split_ldflags("${${prefix}_LDFLAGS}" link_dirs link_libs link_options)
  # An imported target's include directories are system directories.
  set(include_dirs ${${prefix}_INCLUDE_DIRS} ${system_dirs})
  add_library(Varkel::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Varkel::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dirs}"
    INTERFACE_COMPILE_OPTIONS "${compile_options}"
    INTERFACE_LINK_DIRECTORIES "${link_dirs}"
    INTERFACE_LINK_LIBRARIES "${link_libs}"
    INTERFACE_LINK_OPTIONS "${link_options}")
endfunction()
