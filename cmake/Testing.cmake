# orv_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LOCKS <resources...>] [LABELS <labels...>])
#
# Builds a GoogleTest executable and registers each of its tests with ctest. LOCKS names shared
# resources (fixed ports such as port_35229, port_5080, port_5356) so that ctest never runs two
# tests holding the same one at once.
include(GoogleTest)
enable_testing()
set(_orv_visible_failures ${CMAKE_CURRENT_LIST_DIR}/../testing/cpp/visible_failures.cpp)

function(orv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${_orv_visible_failures})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 300)
  # List-valued properties cannot pass through gtest_discover_tests (it splits them, so only the
  # first lock would hold). A script that ctest reads after the discovered list sets them instead.
  set(props "")
  if(ARG_LOCKS)
    string(APPEND props " RESOURCE_LOCK \"${ARG_LOCKS}\"")
  endif()
  if(ARG_LABELS)
    string(APPEND props " LABELS \"${ARG_LABELS}\"")
  endif()
  if(props)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script} "foreach(t IN LISTS ${name}_TESTS)\n"
                         "  set_tests_properties(\"\${t}\" PROPERTIES${props})\n"
                         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# Sanitizer builds: ctest reads this file before it runs anything, so the runtime options set here
# reach every test and every process a test starts (peers, the real binaries), whatever its harness.
set(_orv_sanitizer_env "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  string(APPEND _orv_sanitizer_env
    "set(ENV{LSAN_OPTIONS} \"\$ENV{LSAN_OPTIONS}:suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp\")\n")
endif()
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
  string(APPEND _orv_sanitizer_env
    "set(ENV{UBSAN_OPTIONS} \"\$ENV{UBSAN_OPTIONS}:print_stacktrace=1\")\n")
endif()
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
  string(APPEND _orv_sanitizer_env
    "set(ENV{TSAN_OPTIONS} \"\$ENV{TSAN_OPTIONS}:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp\")\n")
endif()
if(_orv_sanitizer_env)
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_env.cmake "${_orv_sanitizer_env}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/sanitizer_env.cmake)
endif()

# orv_add_fuzzers(<project> TARGETS <targets...> [LARGE_INPUTS <targets...>])
#
# libFuzzer needs clang, so the fuzz targets of a folder are a separate clang build: the CMake
# project in ./project, built as ExternalProject <project> and handed ORV_SOURCE_ROOT. ctest runs
# each target briefly; new inputs go to the first corpus folder (in the build tree), the committed
# seeds in ./corpus/<target> are read only. LARGE_INPUTS targets get inputs up to 1 MiB. Nothing
# is added without clang++ or with ORV_FUZZ off.
find_program(ORV_CLANGXX clang++)
option(ORV_FUZZ "Build and briefly run the fuzz targets (needs clang++)" ON)

function(orv_add_fuzzers project)
  cmake_parse_arguments(ARG "" "" "TARGETS;LARGE_INPUTS" ${ARGN})
  if(NOT ORV_FUZZ OR NOT ORV_CLANGXX)
    return()
  endif()
  include(ExternalProject)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/project-build)
  ExternalProject_Add(${project}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/project
    BINARY_DIR ${bin}
    CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${ORV_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DORV_SOURCE_ROOT=${PROJECT_SOURCE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  foreach(target ${ARG_TARGETS})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
    set(max_len)
    if(target IN_LIST ARG_LARGE_INPUTS)
      set(max_len -max_len=1048576)
    endif()
    add_test(NAME ${target}
      COMMAND ${bin}/${target} -max_total_time=10 -rss_limit_mb=1024 ${max_len}
              ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endforeach()
endfunction()
