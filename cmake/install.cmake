# install.cmake — what `cmake --install` puts where, and the Debian packages that
# CPack makes of it (scripts/package-deb).
#
# orvek_cli reads the star database beside its resolved executable, so the
# programs and the database live together in lib/kestrune/ and bin/ holds
# relative symbolic links to the programs: /usr/bin/orvek_cli ->
# ../lib/kestrune/orvek_cli reads /usr/lib/kestrune/kestrune.krdb, with no
# environment variable and no data file in bin/. The links stay relative so
# that a tree installed under DESTDIR (or dpkg --root) is whole in itself.
#
# Two components, one package each: "programs" (kestrune: the four programs and
# their manual pages) and "database" (kestrune-data: the default database).

include(GNUInstallDirs)
set(KESTRUNE_INSTALL_PKGDIR "lib/kestrune" CACHE STRING
    "Directory below the prefix that holds the programs and the star database")
set(KESTRUNE_INSTALL_DB "${PROJECT_BINARY_DIR}/cli/kestrune.krdb" CACHE FILEPATH
    "Star database installed as <pkgdir>/kestrune.krdb (nothing is installed when it is missing)")

set(kestrune_programs)
foreach(program orvek_cli kestrune_build kestrune_render kestrune_annotate)
  if(TARGET ${program})
    list(APPEND kestrune_programs ${program})
  endif()
endforeach()

install(TARGETS ${kestrune_programs} RUNTIME DESTINATION ${KESTRUNE_INSTALL_PKGDIR}
        COMPONENT programs)
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/install-links/catalogues")
file(RELATIVE_PATH kestrune_bin_to_pkgdir "/p/${CMAKE_INSTALL_BINDIR}" "/p/${KESTRUNE_INSTALL_PKGDIR}")
foreach(program ${kestrune_programs})
  set(link "${PROJECT_BINARY_DIR}/install-links/${program}")
  file(CREATE_LINK "${kestrune_bin_to_pkgdir}/${program}" "${link}" SYMBOLIC)
  install(FILES "${link}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endforeach()

# kestrune_annotate names stars and deep-sky objects from kstars-data's tables, which it
# looks for in a cache/catalogues folder above itself: point that folder at the package's
# files. Without kstars-data the links dangle and the pictures go without names.
if(TARGET kestrune_annotate)
  foreach(table stars.dat OpenNGC.kscat)
    set(link "${PROJECT_BINARY_DIR}/install-links/catalogues/${table}")
    file(CREATE_LINK "/usr/share/kstars/${table}" "${link}" SYMBOLIC)
    install(FILES "${link}" DESTINATION ${KESTRUNE_INSTALL_PKGDIR}/cache/catalogues
            COMPONENT programs)
  endforeach()
endif()

install(FILES "${KESTRUNE_INSTALL_DB}" DESTINATION ${KESTRUNE_INSTALL_PKGDIR}
        RENAME kestrune.krdb COMPONENT database OPTIONAL)
install(CODE "
  if(NOT EXISTS \"${KESTRUNE_INSTALL_DB}\")
    message(STATUS \"No star database at ${KESTRUNE_INSTALL_DB}: none installed \"
                   \"(scripts/build_db builds one; -DKESTRUNE_INSTALL_DB=<file> names another)\")
  endif()" COMPONENT database)

# Manual pages: help2man runs each built program with --help and --version, so a
# page says exactly what the program prints.
find_program(KESTRUNE_HELP2MAN help2man)
if(KESTRUNE_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(kestrune_man_names
      "orvek_cli=blind plate solver for star-field images"
      "kestrune_build=build a star database for orvek_cli from star catalogues"
      "kestrune_render=render star fields with an exactly known WCS"
      "kestrune_annotate=draw a solved image with its stars, a sky grid and object names")
  set(pages)
  foreach(entry ${kestrune_man_names})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 program)
    list(GET pair 1 name)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page "${PROJECT_BINARY_DIR}/man/${program}.1")
    # help2man makes top-level sections only of a few headings (Options, Files,
    # Environment, Examples) and subsections of the others; orvek_cli's help has
    # no subsections, so each of its headings becomes a section of its own.
    set(sections true)
    if(program STREQUAL "orvek_cli")
      set(sections sed -i -e [[s/^\.SS "\(.*\):"$/.SH "\U\1"/]] "${page}")
    endif()
    add_custom_command(
      OUTPUT "${page}.gz"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${KESTRUNE_HELP2MAN} --no-info --section=1 "--name=${name}"
              "--source=Kestrune ${PROJECT_VERSION}" --version-string=${PROJECT_VERSION}
              "--include=${PROJECT_SOURCE_DIR}/man/kestrune.h2m" "--output=${page}"
              $<TARGET_FILE:${program}>
      COMMAND ${sections}
      COMMAND gzip -9nf "${page}"
      DEPENDS ${program} "${PROJECT_SOURCE_DIR}/man/kestrune.h2m"
      COMMENT "Manual page ${program}(1)"
      VERBATIM)
    list(APPEND pages "${page}.gz")
  endforeach()
  add_custom_target(man ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
else()
  message(STATUS "help2man not found or cross-compiling: no manual pages (scripts/deps installs help2man)")
endif()

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_CONTACT "Kestrune maintainers <kestrune@invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs database)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# xz at its default level: what Debian's own packages use; see scripts/package-deb for the figures.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_THREADS 0)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME kestrune)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# Found at run time, not linked: the font for kestrune_annotate's labels.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "kestrune-data")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "kstars-data")
# CPack starts each line after the summary with a space; an empty line becomes " .".
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "blind plate solver for astronomical images
orvek_cli is given one star-field image (FITS, JPEG, PNG or TIFF) and nothing
about where the camera pointed. It finds the stars, matches four-star patterns
against a memory-mapped star database, verifies the match and writes the world
coordinate system (TAN with SIP distortion) as a .ini verdict and a .wcs FITS
header that capture and imaging programs read back.

Also kestrune_build (star databases from catalogues), kestrune_render (star
fields with a known solution) and kestrune_annotate (pictures of solutions).
The default star database is in kestrune-data.")

set(CPACK_DEBIAN_DATABASE_PACKAGE_NAME kestrune-data)
set(CPACK_DEBIAN_DATABASE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DATABASE_PACKAGE_SECTION science)
set(CPACK_COMPONENT_DATABASE_DESCRIPTION
    "default star database for the Kestrune plate solver
The star database that orvek_cli reads when KESTRUNE_DB is not set, as
/usr/lib/kestrune/kestrune.krdb: Tycho-2 and the bright-star table of
kstars-data in eight bands for image diagonals of 0.5 to 60 degrees.")

include(CPack)
