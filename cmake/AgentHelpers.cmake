# Helpers modelled on absl_cc_library / absl_cc_test.

add_library(agent_warnings INTERFACE)
target_compile_options(agent_warnings INTERFACE
  -Wall -Wextra -Wcast-qual -Wformat-security -Wpointer-arith -Wvla -Wwrite-strings
  -Wnon-virtual-dtor -Wno-missing-field-initializers
  # GCC 12 reports false -Wrestrict positives on std::string inserts at -O2
  # under C++20 (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=105329).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>
  # Checks the locking annotations (core/mutex.h); GCC has no such analysis.
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
if(AGENT_WERROR)
  target_compile_options(agent_warnings INTERFACE -Werror)
endif()

add_library(agent_sanitizers INTERFACE)
if(AGENT_SANITIZE STREQUAL "asan-ubsan")
  target_compile_options(agent_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(agent_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(AGENT_SANITIZE STREQUAL "tsan")
  target_compile_options(agent_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(agent_sanitizers INTERFACE -fsanitize=thread)
endif()

# agent_cc_library(NAME x SRCS a.cc b.cc DEPS core other::lib)
# Builds static library agent_x (alias agent::x) from the listed sources; the
# headers sit beside them and are included as "x/file.h" from src/.
function(agent_cc_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target agent_${A_NAME})
  add_library(${target} STATIC ${A_SRCS})
  add_library(agent::${A_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS} agent_sanitizers Threads::Threads
                        PRIVATE agent_warnings ${A_PRIVATE_DEPS})
endfunction()

# agent_cc_test(NAME x_test SRCS a_test.cc DEPS agent::x)
# One gtest binary; each TEST becomes its own ctest entry.
function(agent_cc_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  # The tests' own code gains nothing from link-time optimisation, and GCC 12
  # reports false -Wstringop-overflow positives on std::string sums in them
  # when it inlines across files at link time.
  set_target_properties(${A_NAME} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        agent_warnings agent_sanitizers Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" AGENT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# agent_soname_of(/usr/lib/.../libx.so out): the soname of a shared library,
# for code that loads it by name at run time instead of linking it.
function(agent_soname_of lib out)
  file(REAL_PATH "${lib}" lib)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${lib}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "no soname in ${lib}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
