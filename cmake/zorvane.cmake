# Build helpers shared by every area.
#
# zorvane_library(NAME <target> [DIRS <dir>...] [DEPS <target>...] [PRIVATE_DEPS <target>...]
#                 [EXCLUDE <file>...])
#   Builds one library (static, or shared with ZORVANE_SHARED_LIBS) from the *.cpp files of the given folders (relative to the calling
#   CMakeLists; "." when none), leaving out *_test.cpp. Every *_test.cpp of the same folders goes into
#   the test program <target>_tests, registered with CTest. EXCLUDE names files (relative to the
#   calling CMakeLists) that belong to programs of their own. Files are picked up by a glob that is
#   checked again at every build, so adding a source file needs no edit here.

# A test that starts a browser, a web view or the program runs its command through this wrapper
# (COMMAND ${ZORVANE_PRIVATE_HOME} <command>...), which gives it a fresh home folder of its own.
set(ZORVANE_PRIVATE_HOME ${CMAKE_CURRENT_LIST_DIR}/../testing/private_home.sh)

# A test program whose tests CTest starts through that wrapper, so that neither the tests nor the
# programs they start (the command harness, a web view) keep anything in the user's home. CTest
# puts a program's CROSSCOMPILING_EMULATOR before the program in every test command that names
# the program as its target, gtest_discover_tests' tests included: CMake 3.25 has no other hook
# for the discovered tests.
function(zorvane_test_program target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${ZORVANE_PRIVATE_HOME})
endfunction()

# GCC 12 takes a coroutine frame's own operator delete, once inlined, for a mismatch with the
# aligned allocation it pairs with: Asio's frames are allocated and freed by the same class
# operators, so -Wmismatched-new-delete only ever reports that false positive in this tree.
set(ZORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-mismatched-new-delete)

function(zorvane_warnings target)
  target_compile_options(${target} PRIVATE ${ZORVANE_WARNINGS})
  # Who guards what (base/thread_annotations.hpp) is checked wherever clang builds.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(ZORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZORVANE_SHARED_LIBS)
  set(ZORVANE_LIBRARY_TYPE SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(ZORVANE_LIBRARY_TYPE STATIC)
endif()

# WebKit looks its standard-library shared-pointer code up by name. Exported from one of our
# sanitizer-instrumented libraries or programs, our copy takes the place of WebKit's own, and its
# type check stops the program once the JavaScript engine releases a context (some 12 s after
# start) although nothing is wrong. This keeps those symbols to the target itself.
set(ZORVANE_PRIVATE_SHARED_PTR_MAP ${CMAKE_CURRENT_LIST_DIR}/private_shared_ptr.map)
function(zorvane_private_shared_ptr target)
  target_link_options(${target} PRIVATE -Wl,--version-script=${ZORVANE_PRIVATE_SHARED_PTR_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZORVANE_PRIVATE_SHARED_PTR_MAP})
endfunction()

function(zorvane_library)
  cmake_parse_arguments(A "" "NAME" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(excluded "")
  foreach(f IN LISTS A_EXCLUDE)
    cmake_path(SET one NORMALIZE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    list(APPEND excluded ${one})
  endforeach()
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(srcs "")
  set(tests "")
  foreach(d IN LISTS A_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f IN LISTS found)
      cmake_path(SET normal NORMALIZE ${f})
      if(normal IN_LIST excluded)
        continue()
      elseif(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(${A_NAME} ${ZORVANE_LIBRARY_TYPE} ${srcs})
    if(ZORVANE_SHARED_LIBS)
      zorvane_private_shared_ptr(${A_NAME})
    endif()
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    zorvane_warnings(${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
  if(ZORVANE_TESTS AND tests)
    add_executable(${A_NAME}_tests ${tests})
    # A test may call what its library keeps private (a static library passes those on to whatever
    # links it; a shared one does not).
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} ${A_PRIVATE_DEPS} ${A_TEST_DEPS} GTest::gtest GTest::gmock
      GTest::gtest_main)
    zorvane_warnings(${A_NAME}_tests)
    zorvane_test_program(${A_NAME}_tests)
    # The library's name as a label picks its tests out (scripts/test-tsan runs some programs only).
    gtest_discover_tests(${A_NAME}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ZORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${A_NAME})
  endif()
endfunction()

# Has ctest start this directory's slow tests first, the longest-bounded before the others: it
# starts tests in descending COST, and a run without the times of an earlier one (a fresh CI
# machine) would otherwise come to the end-to-end tests last, with two of them at a time. A test's
# time limit stands in for its cost.
function(zorvane_slow_tests_first)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    get_test_property(${test} TIMEOUT timeout)
    if(labels AND "slow" IN_LIST labels AND timeout)
      set_property(TEST ${test} PROPERTY COST ${timeout})
    endif()
  endforeach()
endfunction()
