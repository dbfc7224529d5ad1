# Where an installed station keeps its files. A station installs into the system's own places,
# so the prefix is /usr unless one is given (DESTDIR stages an install elsewhere).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The module and the device library: a private folder in the multiarch library folder, whatever
# the prefix, as Debian keeps them. They are found by paths relative to whoever loads them.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(STATION_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/corvane)
else()
  set(STATION_LIBDIR lib/corvane)
endif()

# The same folder as seen from the programs' folder: where the host looks for the module.
file(RELATIVE_PATH STATION_MODULE_DIR_FROM_PROGRAMS /${CMAKE_INSTALL_BINDIR} /${STATION_LIBDIR})
