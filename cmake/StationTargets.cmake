# Every folder's library is the set of its .cpp files, so adding a source file needs no edit here.
function(station_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wnon-virtual-dtor
                                           -Woverloaded-virtual -Werror)
  # clang's -Wconversion also takes in -Wsign-conversion, which GCC's does not for C++: the
  # fuzz build (clang) checks the same conversions as the ordinary one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
endfunction()

# station_library(NAME DIR [SHARED] [EXCLUDE file...] [LINK lib...])
function(station_library name dir)
  cmake_parse_arguments(ARG "SHARED" "" "EXCLUDE;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${ex})
  endforeach()
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  station_warnings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# station_test(NAME DIR [LABEL unit|process|end-to-end] LINK lib...): one GoogleTest program per
# test folder. Every test of the program carries the label (default unit: in-process, fast), so
# `ctest -L unit` runs the quick ones. A process or end-to-end program starts the built programs,
# so it waits for them to be built.
function(station_test name dir)
  cmake_parse_arguments(ARG "" "LABEL" "LINK" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  station_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${ARG_LABEL})
  if(NOT ARG_LABEL STREQUAL "unit")
    foreach(program station zoredod4 corvane-sim testserver m5update)
      if(TARGET ${program})
        add_dependencies(${name} ${program})
      endif()
    endforeach()
  endif()
endfunction()

# station_default_labels(LABEL): every test added in the calling folder with add_test that
# carries none of unit, process, end-to-end gets LABEL beside the labels it has (browser ...).
# Call it at the end of the folder's CMakeLists.txt.
function(station_default_labels label)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    if(NOT labels)
      set(labels "")
    endif()
    if(NOT ("unit" IN_LIST labels OR "process" IN_LIST labels OR "end-to-end" IN_LIST labels))
      set_property(TEST ${t} APPEND PROPERTY LABELS ${label})
    endif()
  endforeach()
endfunction()
