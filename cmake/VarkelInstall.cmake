# Where the deliverables are installed, and the Debian package made of them.
#
# Only deliverables are installed; every one is installed by one call of
# varkel_install_deliverable() beside the target that builds it, so adding a
# deliverable to the install and to the package is that one line.  Test-only
# modules, test programs, benchmarks and the static libraries of the body
# never are (they have no install rule, and the install test checks that
# nothing but the deliverables lands in the prefix).  Destinations are
# relative to the install prefix, so `cmake --install build --prefix P` and
# the package (prefix /usr) use the same rules.
include(GNUInstallDirs)

# The private library directory of the libraries that hosts load by path,
# relative to the prefix: lib/<multiarch triplet>/varkel on Debian.  The
# compiled default of LODAX_USER_PYTHON_LIB is made from the same value, so
# the default names where the package puts the library.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VARKEL_PLUGIN_LIBRARY_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/varkel)
else()
  set(VARKEL_PLUGIN_LIBRARY_DIR lib/varkel)
endif()
# The package's documents (copyright, changelog, manual pages), kept beside
# this file.
set(VARKEL_PACKAGE_FILES_DIR ${CMAKE_CURRENT_LIST_DIR}/package)
set(VARKEL_PACKAGE_NAME varkel-client)

# varkel_install_package_documents(): the copyright file, lintian's
# overrides, the changelog and the manual pages, compressed as Debian wants them (gzip -9n: the best
# compression and no time stamp, so each build gives the same bytes).  The
# changelog and the manual page name the version as @PROJECT_VERSION@, so
# they carry the project's one version number.
function(varkel_install_package_documents)
  set(out ${CMAKE_BINARY_DIR}/package)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VARKEL_PACKAGE_NAME})
  set(compressed)
  foreach(pair "changelog;${doc}" "multifetch.1;${CMAKE_INSTALL_MANDIR}/man1")
    list(GET pair 0 name)
    list(GET pair 1 destination)
    configure_file(${VARKEL_PACKAGE_FILES_DIR}/${name} ${out}/${name} @ONLY)
    add_custom_command(
      OUTPUT ${out}/${name}.gz
      COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${out}/${name} ${out}/${name}.gz
      DEPENDS ${out}/${name}
      VERBATIM)
    install(FILES ${out}/${name}.gz DESTINATION ${destination})
    list(APPEND compressed ${out}/${name}.gz)
  endforeach()
  add_custom_target(varkel_package_documents ALL DEPENDS ${compressed})
  install(FILES ${VARKEL_PACKAGE_FILES_DIR}/copyright DESTINATION ${doc})
  # What lintian reports that is not so, each with its reason.
  install(FILES ${VARKEL_PACKAGE_FILES_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${VARKEL_PACKAGE_NAME})
endfunction()

# varkel_python_site_dir(<out>): the interpreter's platform site-packages
# directory relative to its prefix.  On Debian this is lib/python3/dist-packages
# (the directory its own packages install modules into, /usr/lib/python3/
# dist-packages for prefix /usr); elsewhere the interpreter's usual one.
function(varkel_python_site_dir out)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c
      "import sysconfig\nscheme = 'deb_system' if 'deb_system' in sysconfig.get_scheme_names() else 'posix_prefix'\nprint(sysconfig.get_path('platlib', scheme, vars={'base': '', 'platbase': ''}).lstrip('/'))"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR dir STREQUAL "")
    message(FATAL_ERROR "cannot ask ${Python3_EXECUTABLE} for its site-packages directory")
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# varkel_install_deliverable(<target> PYTHON_MODULE|PROGRAM|SHARED_LIBRARY|PLUGIN_LIBRARY)
#   PYTHON_MODULE   into VARKEL_PYTHON_INSTALL_DIR (the interpreter's site
#                   directory below the prefix unless set)
#   PROGRAM         into the programs' directory: the configuration finds
#                   the plugins it starts under LIBEXEC, whose default is
#                   BIN, the prefix's bin
#   SHARED_LIBRARY  into the library directory
#   PLUGIN_LIBRARY  a library that hosts load by a configured path: into the
#                   directory that path names by default,
#                   VARKEL_PLUGIN_LIBRARY_DIR below the prefix (the
#                   configuration's $(RELEASE_DIR), /usr by default)
function(varkel_install_deliverable target kind)
  if(kind STREQUAL "PYTHON_MODULE")
    install(TARGETS ${target} LIBRARY DESTINATION ${VARKEL_PYTHON_INSTALL_DIR})
  elseif(kind STREQUAL "PROGRAM")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(kind STREQUAL "SHARED_LIBRARY")
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  elseif(kind STREQUAL "PLUGIN_LIBRARY")
    install(TARGETS ${target} LIBRARY DESTINATION ${VARKEL_PLUGIN_LIBRARY_DIR})
  else()
    message(FATAL_ERROR "varkel_install_deliverable: unknown kind ${kind} for ${target}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VARKEL_INSTALLED_DELIVERABLES ${target})
endfunction()

# varkel_package(): the Debian package of whatever was installed above
# (`cpack -G DEB` in the build folder).  Its dependencies are worked out
# from the libraries the installed files load (dpkg-shlibdeps), so they
# name exactly the runtime packages in use; the Python modules add the
# interpreter they were built for.
function(varkel_package)
  set(CPACK_PACKAGE_NAME ${VARKEL_PACKAGE_NAME})
  set(CPACK_PACKAGE_VENDOR "Varkel project")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Varkel batch-system client: Python modules, transfer plugin, functions")
  set(CPACK_PACKAGE_CONTACT "Varkel developers <varkel-dev@varkel.example>")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "The client side of the Varkel batch system: the Python modules lodax (the\n"
      "expression language's records and expressions) and varkel (configuration,\n"
      "collectors, job queues, submission, job event logs), the function library\n"
      "that lets expressions call Python, and the URL transfer plugin multifetch.")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  if(VARKEL_PYTHON_DEB_DEPENDS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS ${VARKEL_PYTHON_DEB_DEPENDS})
  endif()
  include(CPack)
endfunction()
