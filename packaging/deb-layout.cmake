# Run by cpack after the install step has filled the staging tree and before the tree is packed
# (CPACK_PRE_BUILD_SCRIPTS): gives it Debian's layout, which a plain `cmake --install` does not
# want. The manual and the larger documents are compressed, the licence is replaced by the
# copyright file that points at the system's copy of the Apache License 2.0, and the package's
# changelog goes in as changelog.gz, in Debian's form. The binary, already stripped of its
# symbols, also loses the compiler's notes, as Debian's own packages do.
set(src "${CPACK_TARNWICK_SOURCE_DIR}")
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/tarnwick")
if(NOT EXISTS "${root}/bin/tarnwick" OR NOT IS_DIRECTORY "${doc}")
  message(FATAL_ERROR "deb-layout: no staged install under ${root}")
endif()

# The package's version comes from project(); the changelog must have an entry for it.
execute_process(COMMAND dpkg-parsechangelog -l "${src}/packaging/changelog" -S Version
                OUTPUT_VARIABLE logged OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT logged STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "deb-layout: packaging/changelog starts at ${logged}, "
                      "the project is at ${CPACK_PACKAGE_VERSION}: add an entry")
endif()

execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${root}/bin/tarnwick"
                COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${src}/packaging/lintian-overrides" "${root}/share/lintian/overrides/tarnwick")
file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${src}/packaging/copyright" "${doc}/copyright")
file(COPY_FILE "${src}/packaging/changelog" "${doc}/changelog")
# -n: no name or time stamp inside, so the same tree packs to the same bytes.
foreach(f "${root}/share/man/man1/tarnwick.1" "${doc}/changelog" "${doc}/README.md"
          "${doc}/CHANGELOG.md")
  execute_process(COMMAND gzip -9nf "${f}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Modes as Debian's packages have them, whatever the umask the tree was staged under.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f ${staged})
  if(IS_DIRECTORY "${f}" OR f MATCHES "/bin/")
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
