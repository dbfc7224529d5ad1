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

# Precompiled headers. Most of a source's compile time here is parsing the standard library,
# nlohmann/json and GoogleTest; with STATION_PCH each C++ target of three sources or more parses
# them once for all its sources. The headers a target gets follow what it links: GoogleTest for
# the test programs, JSON for whatever links nlohmann_json. STATION_PCH=OFF compiles every
# source on its own (a check that each includes what it uses).
set(station_pch_std <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <unordered_map> <vector>)

# GCC 12 reads libstdc++ from a precompiled header as if it were not a system header, so its
# -Warray-bounds false positive inside std::string's operator+ (inlined at -O2) fails these
# sources under -Werror; they are compiled without the precompiled header. Add a source here
# (by file name) when GCC reports -Warray-bounds in bits/char_traits.h "inlined from" it.
set(station_pch_gcc_skip station_checks.cpp m5update_process_test.cpp module_lookup_test.cpp
    config_files_test.cpp bench_test.cpp meter_model_test.cpp program_test.cpp scenario_test.cpp
    console_transcript_test.cpp m5update_unit_test.cpp sqlite_store.cpp)

# The targets TARGET links, directly or through the libraries it links, into OUT.
function(station_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(p IN LISTS props)
      get_target_property(libs ${t} ${p})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(station_precompile_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  station_link_closure(${target} closure)
  set(headers ${station_pch_std})
  if("nlohmann_json::nlohmann_json" IN_LIST closure)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if("GTest::gtest" IN_LIST closure)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  list(TRANSFORM headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${target} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(source IN LISTS sources)
      get_filename_component(name ${source} NAME)
      if(name IN_LIST station_pch_gcc_skip)
        get_target_property(dir ${target} SOURCE_DIR)
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
endfunction()

# Every target of DIR and of the folders below it.
function(station_precompile_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    station_precompile_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    station_precompile_dir(${d})
  endforeach()
endfunction()

# Runs once every folder has added its targets, at the end of the top CMakeLists.txt.
function(station_precompile_headers)
  if(STATION_PCH)
    station_precompile_dir(${PROJECT_SOURCE_DIR})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL station_precompile_headers)
