# orv_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LOCKS <resources...>] [LABELS <labels...>])
#
# Builds a GoogleTest executable and registers each of its tests with ctest. LOCKS names shared
# resources (fixed ports such as port_35229, port_5080, port_5356) so that ctest never runs two
# tests holding the same one at once.
include(GoogleTest)
enable_testing()

function(orv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(ARG_LOCKS)
    list(JOIN ARG_LOCKS ";" locks)
    list(APPEND props RESOURCE_LOCK "${locks}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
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
