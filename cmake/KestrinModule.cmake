# Builders shared by every folder.
#
# kestrin_add_module(<module> SOURCES <src>... [LIBS <lib>...] [OUTPUT_DIR <dir>])
#   Builds the module deliverable "lib<module>.so": the runtime compiled in from
#   its one source (the object library zelkruntime), everything hidden but
#   module_init, symbols bound inside the module (-Bsymbolic) so that each
#   deliverable keeps its own copy of every runtime global.
#
# kestrin_add_test(<name> SOURCES <src>... [LIBS <lib>...] [ENVIRONMENT <var=value>...])
#   A GoogleTest program in stage/tests, registered with CTest. Its own
#   directory's parent holds lib/, so the runtime finds the crypto library and
#   the modules there exactly as the application does. The fuzz build, which
#   builds some folders only for the libraries its targets load, leaves tests
#   out of its default target.
#
# kestrin_stage_tree(<name> <tree> [LIB <target>...] [BIN <target>...] [ETC])
#   The target <name> puts the files of the LIB targets in <tree>/lib, those
#   of the BIN targets in <tree>/bin and, with ETC, the staged resources in
#   <tree>/etc: a test tree of its own, shaped like the installation. It
#   copies only when one of them changed, so a build with nothing changed
#   has nothing to do.

set(KESTRIN_MODULE_MAP ${CMAKE_CURRENT_LIST_DIR}/module.map)

function(kestrin_add_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${KESTRIN_MODULE_MAP})
  if(M_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR})
  endif()
  target_link_libraries(${name} PRIVATE zelkruntime ${M_LIBS})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${KESTRIN_MODULE_MAP}
    -Wl,-Bsymbolic)
endfunction()

# A value-parameterized test is named by its parameter's name alone, without
# gtest's dump of the value: the dump holds addresses that change from run to
# run, so ctest could neither name such a test twice nor keep its time to
# start the longest first.
#
# LONG_TESTS: a gtest filter of the program's few tests whose work grows with
# the machine's load (many processes, other users); they get LONG_TIMEOUT
# seconds, so that a busy machine makes them slower, never failed. ctest
# starts them first (their COST), so that the run does not end waiting for
# one of them begun last; it learns the other tests' times as it runs them.
function(kestrin_add_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;LONG_TESTS;LONG_TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(KESTRIN_FUZZ)
    # The fuzz build builds folders for the libraries its targets load; their
    # tests stay out of it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} kestrin_testsupport GTest::gtest GTest::gmock GTest::gtest_main
      Threads::Threads kestrin_test_pcscd)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KESTRIN_STAGE_DIR}/tests
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Every test program has the test support library: the folders its tests
  # make lie in its run folder, which goes with the program however it ends.
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrin_testsupport GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads kestrin_test_pcscd)
  target_compile_options(${name} PRIVATE ${KESTRIN_TEST_COMPILE_OPTIONS})
  # Tests that share something outside their process (a device) take turns.
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # ThreadSanitizer's suppressions go after the options the caller gives
  # (a log path, for one), and to every program a test starts.
  set(tsan)
  if(KESTRIN_TSAN)
    set(tsan ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  # Sanitized tests that talk to real servers run several times slower.
  set(timeout 120)
  if(KESTRIN_SANITIZE OR KESTRIN_TSAN)
    set(timeout 300)
  endif()
  # A test's waits end within its time (testsupport's Deadline).
  set(environment ${T_ENVIRONMENT} KESTRIN_TEST_TIMEOUT=${timeout})
  set(filter)
  if(T_LONG_TESTS)
    set(filter TEST_FILTER "-${T_LONG_TESTS}")
    set(long_timeout ${T_LONG_TIMEOUT})
    if(KESTRIN_SANITIZE OR KESTRIN_TSAN)
      math(EXPR long_timeout "${long_timeout} * 5 / 2")
    endif()
    set(long_environment ${T_ENVIRONMENT} KESTRIN_TEST_TIMEOUT=${long_timeout})
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${KESTRIN_STAGE_DIR}/tests
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${T_LONG_TESTS}"
      PROPERTIES ${lock} ${tsan} TIMEOUT ${long_timeout} ENVIRONMENT "${long_environment}"
        COST ${long_timeout})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${KESTRIN_STAGE_DIR}/tests
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES ${lock} ${tsan} TIMEOUT ${timeout} ENVIRONMENT "${environment}")
endfunction()

function(kestrin_stage_tree name tree)
  cmake_parse_arguments(S "ETC" "" "LIB;BIN" ${ARGN})
  set(commands)
  set(depends ${S_LIB} ${S_BIN})
  foreach(kind LIB BIN)
    if(S_${kind})
      string(TOLOWER ${kind} folder)
      set(files)
      foreach(target ${S_${kind}})
        list(APPEND files $<TARGET_FILE:${target}>)
      endforeach()
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${tree}/${folder}
                           COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${tree}/${folder}/)
    endif()
  endforeach()
  if(S_ETC)
    get_directory_property(resources DIRECTORY ${CMAKE_SOURCE_DIR}/modules/resloader
                           DEFINITION ZELK_STAGED_RESOURCES)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${KESTRIN_STAGE_DIR}/etc ${tree}/etc)
    list(APPEND depends ${resources} zelkresloader_resources)
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.staged)
  add_custom_command(OUTPUT ${stamp} ${commands} COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${depends} VERBATIM)
  add_custom_target(${name} DEPENDS ${stamp})
endfunction()
