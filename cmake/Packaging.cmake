# Installing the station and packaging it: `cmake --install` puts every program, library, page
# asset and document in its place; `cpack -G DEB` in the build folder makes the Debian packages.
# Files of packaging/: settings examples, systemd units, maintainer scripts, manual pages.
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(STATION_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(STATION_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(STATION_STATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib)
set(unit_dir lib/systemd/system)
set(man1_dir ${CMAKE_INSTALL_MANDIR}/man1)

# Package (Debian name) of each install component.
set(station_package_station corvane-station)
set(station_package_testserver corvane-testserver)
set(station_package_sim corvane-sim)
set(station_package_cvm corvane-cvm)
set(station_package_dev corvane-dev)
set(station_components station testserver sim cvm dev)

# RUNPATHs of the installed files name only places relative to the file itself: the module
# finds the device library beside it, the update tool finds it in the station's library folder.
set_target_properties(zoredod4 PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(m5update PROPERTIES INSTALL_RPATH "$ORIGIN/${STATION_MODULE_DIR_FROM_PROGRAMS}")
set_target_properties(station testserver corvane-sim cvm_device PROPERTIES INSTALL_RPATH "")

install(TARGETS station m5update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
install(TARGETS zoredod4 LIBRARY DESTINATION ${STATION_LIBDIR} COMPONENT station NAMELINK_SKIP)
install(TARGETS testserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT testserver)
install(TARGETS corvane-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(TARGETS cvm_device LIBRARY DESTINATION ${STATION_LIBDIR} COMPONENT cvm)
install(FILES ${PROJECT_SOURCE_DIR}/cvm/cvm.h ${PROJECT_SOURCE_DIR}/src/module/test_module.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT dev)

# Settings: the conffiles the services read, and the same as examples beside the documents.
# The files with secrets are made private by the maintainer scripts (dpkg-statoverride): the
# station's settings belong to the station's user (its service sees /etc read-only), the
# stations file to root (its service reads a copy as a credential).
install(FILES ${pkg_src}/etc/station.toml DESTINATION ${STATION_SYSCONFDIR}/corvane COMPONENT station)
install(FILES ${pkg_src}/etc/corvane-station.default DESTINATION ${STATION_SYSCONFDIR}/default
        RENAME corvane-station COMPONENT station)
install(FILES ${pkg_src}/etc/testserver-stations DESTINATION ${STATION_SYSCONFDIR}/corvane COMPONENT testserver)
install(FILES ${pkg_src}/etc/corvane-testserver.default DESTINATION ${STATION_SYSCONFDIR}/default
        RENAME corvane-testserver COMPONENT testserver)
install(FILES ${pkg_src}/etc/station.toml ${pkg_src}/examples/ZORedoD4.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_station}/examples COMPONENT station)
install(FILES ${pkg_src}/etc/testserver-stations DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_testserver}/examples
        RENAME stations.txt COMPONENT testserver)
install(FILES ${pkg_src}/examples/patroni.yml ${pkg_src}/examples/etcd.env
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_testserver}/examples COMPONENT testserver)
install(FILES ${PROJECT_SOURCE_DIR}/testserver/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_testserver} COMPONENT testserver)
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md ${PROJECT_SOURCE_DIR}/sim/README-meter.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_sim} COMPONENT sim)

# systemd units of the two services.
foreach(unit corvane-testserver corvane-station)
  configure_file(${pkg_src}/systemd/${unit}.service.in ${pkg_out}/systemd/${unit}.service @ONLY)
endforeach()
install(FILES ${pkg_out}/systemd/corvane-station.service DESTINATION ${unit_dir} COMPONENT station)
install(FILES ${pkg_out}/systemd/corvane-testserver.service DESTINATION ${unit_dir} COMPONENT testserver)

# Compressed documents (gzip -9n, as Debian wants them): OUT.gz made from IN.
set(station_gzipped)
function(station_gzip in out)
  add_custom_command(OUTPUT ${out}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${in} ${out}
                     COMMAND gzip -9nf ${out}
                     DEPENDS ${in} VERBATIM)
  set(station_gzipped ${station_gzipped} ${out}.gz PARENT_SCOPE)
endfunction()

# Manual pages: from each program's --help and --version, with the sections help2man cannot
# know from packaging/man/NAME.h2m; m5update's page is written by hand.
find_program(STATION_HELP2MAN help2man)
set(station_man_programs station testserver corvane-sim)
set(station_man_station "run the test module's suites on a Corvane unit")
set(station_man_testserver "serial numbers, MAC addresses and reports for the Corvane test stations")
set(station_man_corvane-sim "bench emulator of one Corvane unit, its test jig and the bench meter")
# A program with subcommands is read through --help-all, which shows every subcommand's options.
set(station_man_help_station --help-all)
set(station_man_help_testserver --help-all)
set(station_man_help_corvane-sim --help)
if(STATION_HELP2MAN)
  foreach(program IN LISTS station_man_programs)
    add_custom_command(OUTPUT ${pkg_out}/man/${program}.1
                       COMMAND ${STATION_HELP2MAN} --no-info --name=${station_man_${program}}
                               --help-option=${station_man_help_${program}}
                               --include=${pkg_src}/man/${program}.h2m --output=${pkg_out}/man/${program}.1
                               $<TARGET_FILE:${program}>
                       DEPENDS ${program} ${pkg_src}/man/${program}.h2m VERBATIM)
    station_gzip(${pkg_out}/man/${program}.1 ${pkg_out}/man1/${program}.1)
  endforeach()
else()
  message(WARNING "help2man not found: the packages will have no manual pages for station, testserver, corvane-sim")
  set(station_man_programs)
endif()
configure_file(${pkg_src}/man/m5update.1.in ${pkg_out}/man/m5update.1 @ONLY)
station_gzip(${pkg_out}/man/m5update.1 ${pkg_out}/man1/m5update.1)

set(station_man_station_pages station m5update)
set(station_man_testserver_pages testserver)
set(station_man_sim_pages corvane-sim)
foreach(component station testserver sim)
  foreach(page IN LISTS station_man_${component}_pages)
    if(page STREQUAL m5update OR page IN_LIST station_man_programs)
      install(FILES ${pkg_out}/man1/${page}.1.gz DESTINATION ${man1_dir} COMPONENT ${component})
    endif()
  endforeach()
endforeach()

# Bash completion of the programs with subcommands, written by each from its command tree.
foreach(program station testserver)
  add_custom_command(OUTPUT ${pkg_out}/completion/${program}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/completion
                     COMMAND sh -c "\"$0\" --completion bash > \"$1\"" $<TARGET_FILE:${program}>
                             ${pkg_out}/completion/${program}
                     DEPENDS ${program} VERBATIM)
  list(APPEND station_completions ${pkg_out}/completion/${program})
  install(FILES ${pkg_out}/completion/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT ${program})
endforeach()
add_custom_target(station_completions ALL DEPENDS ${station_completions})

# Every package carries the copyright file and the Debian changelog, an entry per version; its
# newest entry is this version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_VERSION_FULL ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${pkg_src}/debian/changelog station_changelog_top LIMIT_COUNT 1)
if(NOT station_changelog_top MATCHES "^corvane \\(${CPACK_DEBIAN_PACKAGE_VERSION_FULL}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins \"${station_changelog_top}\", not version "
                      "${CPACK_DEBIAN_PACKAGE_VERSION_FULL}: add its entry")
endif()
station_gzip(${pkg_src}/debian/changelog ${pkg_out}/doc/changelog.Debian)
foreach(component IN LISTS station_components)
  install(FILES ${pkg_src}/copyright ${pkg_out}/doc/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${station_package_${component}} COMPONENT ${component})
endforeach()

# The station service's runtime folder of USB buses, and the rotation of what its runs print.
install(FILES ${pkg_src}/tmpfiles/corvane-station.conf DESTINATION lib/tmpfiles.d COMPONENT station)
install(FILES ${pkg_src}/logrotate/corvane-station DESTINATION ${STATION_SYSCONFDIR}/logrotate.d COMPONENT station)
add_custom_target(station_package_docs ALL DEPENDS ${station_gzipped})

# Maintainer scripts of the two service packages: the service user, its state folder and what
# it holds (the purge asks before deleting it, and why it matters), its unit (reloaded on an
# upgrade, or restarted), its tmpfiles.d entry (or ""), the settings file with secrets (mode
# 0600, owned by private_owner and its group), and the conffiles (ARGN).
function(station_service_scripts component unit user groups comment data why reload tmpfiles private_file
         private_owner)
  set(PACKAGE ${station_package_${component}})
  set(SERVICE_UNIT ${unit})
  set(SERVICE_USER ${user})
  set(SERVICE_GROUPS "${groups}")
  set(SERVICE_COMMENT "${comment}")
  set(STATE_DIR ${STATION_STATEDIR}/${user})
  set(DATA "${data}")
  set(WHY "${why}")
  set(RELOAD_ON_UPGRADE ${reload})
  set(TMPFILES "${tmpfiles}")
  set(PRIVATE_FILE ${private_file})
  set(PRIVATE_OWNER ${private_owner})
  set(dir ${pkg_out}/deb/${PACKAGE})
  foreach(script config postinst prerm postrm)
    configure_file(${pkg_src}/debian/${script}.in ${dir}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  configure_file(${pkg_src}/debian/templates.in ${dir}/templates @ONLY)
  list(JOIN ARGN "\n" conffiles)
  file(WRITE ${dir}/conffiles "${conffiles}\n")
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA ${dir}/config ${dir}/templates ${dir}/postinst ${dir}/prerm
                                              ${dir}/postrm ${dir}/conffiles PARENT_SCOPE)
endfunction()
station_service_scripts(station corvane-station.service corvane-station dialout "Corvane station"
                        "the run records of every unit tested here"
                        "They are the station's account of each unit's tests and calibration."
                        yes corvane-station.conf
                        ${STATION_SYSCONFDIR}/corvane/station.toml corvane-station
                        ${STATION_SYSCONFDIR}/corvane/station.toml ${STATION_SYSCONFDIR}/default/corvane-station
                        ${STATION_SYSCONFDIR}/logrotate.d/corvane-station)
station_service_scripts(testserver corvane-testserver.service corvane-testserver "" "Corvane test server"
                        "the database of the serial numbers and MAC addresses handed out"
                        "A server started without it hands out the first ones again."
                        no ""
                        ${STATION_SYSCONFDIR}/corvane/testserver-stations root
                        ${STATION_SYSCONFDIR}/corvane/testserver-stations ${STATION_SYSCONFDIR}/default/corvane-testserver)

# The Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${station_components})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SOURCE corvane)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane station software <station-software@corvane.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on the system's libraries come from what each file links; the device library is
# not found by Debian's tools (it is ours, or the maker's), so the station names it by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/device-library)
foreach(component IN LISTS station_components)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${station_package_${component}})
endforeach()

# Both web faces serve the system's chart library.
set(station_debconf_depends "debconf (>= 0.5) | debconf-2.0")
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS
    "corvane-cvm | corvane-device-library, libjs-chart.js, passwd, ${station_debconf_depends}")
set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "corvane-testserver, corvane-sim, logrotate")
set(CPACK_DEBIAN_STATION_DESCRIPTION "Corvane factory test station: host, test module and firmware tool
The test station of the Corvane M4, M4 Pro and M5 data-acquisition units. The
host `station` loads the test module libzoredod4.so, which tests and calibrates
an M4 unit by unit (suite 2) or calibrates an M5 (suite 3), shows the results
and keeps a record of every run. `station demo` runs a whole emulated bench
when corvane-sim and corvane-testserver are installed.

m5update writes a new firmware image into the M5 on USB.

The corvane-station service runs the operator panel as the station's own user,
with the settings of /etc/corvane/station.toml.")

set(CPACK_DEBIAN_TESTSERVER_PACKAGE_DEPENDS "libjs-chart.js, passwd, ${station_debconf_depends}")
# sqlite3 for the online backup of its database.
set(CPACK_DEBIAN_TESTSERVER_PACKAGE_SUGGESTS sqlite3)
set(CPACK_DEBIAN_TESTSERVER_DESCRIPTION "Corvane test server: serial numbers, MAC addresses and reports
The reference test server of the Corvane station protocol. It hands out serial
numbers and MAC addresses to the stations of its stations file and keeps the
reports they send in an SQLite database; `testserver report` prints them.

The corvane-testserver service runs it as its own user on loopback, with the
stations of /etc/corvane/testserver-stations and the options of
/etc/default/corvane-testserver. Its database is in
/var/lib/corvane-testserver.")

set(CPACK_DEBIAN_SIM_DESCRIPTION "Corvane bench emulator: a unit, its test jig and the bench meter
corvane-sim emulates one Corvane M4 or M5 unit, the test jig it sits on and the
bench meter on a pseudo-terminal, served over TCP or on a USB bus folder the
way the device library reaches real units. A scenario file describes the unit,
so a faulty unit is data. Stations and their tests run against it.")

set(CPACK_DEBIAN_CVM_PACKAGE_PROVIDES corvane-device-library)
set(CPACK_DEBIAN_CVM_DESCRIPTION "Corvane device library (stand-in)
libcvm.so with the C API of the Corvane device library (the thirteen CVM_
functions of cvm.h): Modbus TCP framing to units over TCP or a USB bus of
Unix-domain sockets. It provides corvane-device-library; a site may install
the maker's library in its place.")

set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "corvane-cvm | corvane-device-library")
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Corvane station: headers to build against
cvm.h, the C API of the Corvane device library, and test_module.h, the
interface between the station host and a test module (the suite table a
module exports), for those who build modules, hosts or device libraries.")

include(CPack)

# The install layout, staged and run in every test run.
if(STATION_TESTS)
  add_test(NAME install_layout
           COMMAND bash ${PROJECT_SOURCE_DIR}/test/install/install_layout_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()
