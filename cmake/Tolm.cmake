# Module helpers. A module is one folder: its non-test sources make one static library, its *_test.cpp files
# one GoogleTest executable, its *_fuzz.cpp files libFuzzer targets (clang builds with TOLM_FUZZ or
# TOLM_SANITIZE only).
#
# The fuzz build (TOLM_FUZZ) is also the build that proves every source includes what it uses: the precompiled
# header and unity batches both hand a file names it never included (whatever the header or the files before
# it in its batch brought), so this build has neither. It compiles only the fuzz targets and what they link
# for real (instrumented); every other source of the tree is compiled for its diagnostics alone
# (tolm_fuzz_layout below), which costs a fraction of generating its code.

# One precompiled header for the whole tree; every library and test reuses it.
add_library(tolm_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tolm_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(tolm_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)

function(tolm_use_pch target)
  if(NOT TOLM_FUZZ)
    target_precompile_headers(${target} REUSE_FROM tolm_pch)
  endif()
endfunction()

# Test executables have a precompiled header of their own, with GoogleTest, which every test file includes. In
# the CI configuration they are compiled without optimisation: most of a test's compile time goes to
# optimising code that runs once, while the libraries and programs under test keep the configuration's level.
# Nor do they carry the sanitizer build's coverage counters, which only the fuzz targets read.
set(tolm_test_no_coverage)
if(TOLM_SANITIZE_FUZZ_TARGETS)
  set(tolm_test_no_coverage -fno-sanitize-coverage=inline-8bit-counters,pc-table)
endif()
if(TOLM_BUILD_TESTS)
  add_library(tolm_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tolm_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
  target_compile_options(tolm_test_pch PRIVATE $<$<CONFIG:CI>:-O0> ${tolm_test_no_coverage})
  target_precompile_headers(tolm_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp)
endif()

# The replays' main (tolm_fuzz_targets below), compiled once for every fuzz target.
if(TOLM_BUILD_TESTS AND NOT TOLM_FUZZ)
  add_library(tolm_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_precompile_headers(tolm_fuzz_replay_main REUSE_FROM tolm_pch)
endif()

function(tolm_use_test_pch target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:CI>:-O0> ${tolm_test_no_coverage})
  if(NOT TOLM_FUZZ)
    target_precompile_headers(${target} REUSE_FROM tolm_test_pch)
  endif()
endfunction()

function(tolm_use_unity target)
  if(TOLM_UNITY AND NOT TOLM_FUZZ)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLM_UNITY_BATCH})
  endif()
endfunction()

# The tests that drive a real window or the helper's chain of processes wait on the product's own timers (the
# helper's leases, the service manager's answers, a window's redraws) and need the processor the moment those
# fire. scripts/test runs a job more than the cores, for the tests that mostly wait on processes and files,
# but hands these tests the resource "timed", whose slots are the cores: at most one of them per core runs.
set(TOLM_TIMED_TESTS
  "^(Methods/)?(TunClientChain|TunWindowChain|RealWindow[A-Za-z]*|Window(Conversation|Failures|Models|Words)|Quit|GtkShell|App|PageCall|GnomeRoundTrip|DesktopProxy|Standin[A-Za-z]*)\\."
)

# tolm_mark_timed_tests(test_target): gives the target's discovered tests that match TOLM_TIMED_TESTS a slot of
# "timed" (read when ctest loads them, after the discovery has listed them).
function(tolm_mark_timed_tests target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_timed.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(test MATCHES [=[${TOLM_TIMED_TESTS}]=])\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_GROUPS timed:1)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tolm_module(NAME name [SUBDIRS folders...] [DEPS libs...] [TEST_DEPS libs...] [SOURCES extra...]
#             [EXCLUDE files...] [INTERNAL headers...] [TEST_PROPERTIES prop value...]
#             [LEAK_CHECK_OPTIONS options])
# SUBDIRS are sub-folders whose sources belong to the module as if they sat in its own folder (still one
# library and one test executable). DEPS are the libraries whose headers the module's sources include;
# TEST_DEPS those its tests add. INTERNAL headers (paths relative to the module's folder) are for the module's
# own folder and its sub-folders only. scripts/check_includes holds every include to these lists.
# TEST_PROPERTIES are ctest properties for each of the module's tests. LEAK_CHECK_OPTIONS are added to the
# leak checker's options when the module's tests run under the sanitizers.
function(tolm_module)
  cmake_parse_arguments(M "" "NAME;LEAK_CHECK_OPTIONS" "SUBDIRS;DEPS;TEST_DEPS;SOURCES;EXCLUDE;INTERNAL;TEST_PROPERTIES"
    ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS M_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${globs})
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(name ${src} NAME)
    if(name IN_LIST M_EXCLUDE)
      continue()
    elseif(name MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(name MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  list(APPEND lib_sources ${M_SOURCES})

  add_library(${M_NAME} STATIC ${lib_sources})
  # The small stand-in programs link base and platform libraries and must take only the objects they call
  # (no libcrypto or libfmt at start): those libraries keep one object per source, except in the ODR check's
  # build, which runs no program.
  if(TOLM_ODR_CHECK OR NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(base|platform)(/|$)")
    tolm_use_unity(${M_NAME})
  endif()
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  tolm_use_pch(${M_NAME})

  if(TOLM_BUILD_TESTS AND test_sources)
    add_executable(${M_NAME}_test ${test_sources})
    tolm_use_unity(${M_NAME}_test)
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tolm_use_test_pch(${M_NAME}_test)
    # Under the sanitizers, the leaks of the libraries' own that testing/lsan.supp names (with their
    # reasons) are set aside, in the tests and in every program they start.
    set(sanitizer_environment "")
    if(TOLM_SANITIZE)
      set(leak_options "suppressions=${PROJECT_SOURCE_DIR}/testing/lsan.supp")
      if(M_LEAK_CHECK_OPTIONS)
        string(APPEND leak_options ":${M_LEAK_CHECK_OPTIONS}")
      endif()
      set(sanitizer_environment ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${leak_options}")
    endif()
    gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "TOLM_BUILD_DIR=${PROJECT_BINARY_DIR}" ${sanitizer_environment}
      ${M_TEST_PROPERTIES})
    tolm_mark_timed_tests(${M_NAME}_test)
    # Linking an engine library's tests links the library with everything they use from it.
    if(TOLM_ODR_CHECK AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/engine/")
      add_dependencies(odr_check ${M_NAME}_test)
    endif()
  endif()

  tolm_fuzz_targets(LIBRARY ${M_NAME} SOURCES ${fuzz_sources})
endfunction()

# tolm_fuzz_targets(LIBRARY lib SOURCES files...): each *_fuzz.cpp, linked with `lib`, is a libFuzzer target
# in the fuzz build and in clang's sanitizer build. Outside the fuzz build every fuzz target also runs in the
# suite (fuzz_replay.<name>): over its corpus folder (testdata/<name>/ beside it, if any) and a bounded,
# seeded set of mutations.
function(tolm_fuzz_targets)
  cmake_parse_arguments(F "" "LIBRARY" "SOURCES" ${ARGN})
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(src_dir ${src} DIRECTORY)
    if(TOLM_FUZZ)
      add_executable(${stem} ${src})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${F_LIBRARY})
      set_property(GLOBAL APPEND PROPERTY TOLM_FUZZ_TARGETS ${stem})
      set_property(GLOBAL APPEND PROPERTY TOLM_FUZZ_LIST "$<TARGET_FILE:${stem}>\t${src_dir}/testdata/${stem}")
      continue()
    endif()
    if(NOT TOLM_SANITIZE_FUZZ_TARGETS AND NOT TOLM_BUILD_TESTS)
      continue()
    endif()
    # The target compiled once, for its libFuzzer program and its replay alike.
    add_library(${stem}_input OBJECT ${src})
    target_link_libraries(${stem}_input PRIVATE ${F_LIBRARY})
    tolm_use_pch(${stem}_input)
    if(TOLM_SANITIZE_FUZZ_TARGETS)
      # Compiled as the rest of the build (its coverage counters and the precompiled header); linking with
      # libFuzzer gives it libFuzzer's main.
      add_executable(${stem} $<TARGET_OBJECTS:${stem}_input>)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${F_LIBRARY})
      set_property(GLOBAL APPEND PROPERTY TOLM_FUZZ_LIST "$<TARGET_FILE:${stem}>\t${src_dir}/testdata/${stem}")
    endif()
    if(TOLM_BUILD_TESTS)
      add_executable(${stem}_replay $<TARGET_OBJECTS:${stem}_input> $<TARGET_OBJECTS:tolm_fuzz_replay_main>)
      target_link_libraries(${stem}_replay PRIVATE ${F_LIBRARY})
      add_test(NAME fuzz_replay.${stem} COMMAND ${stem}_replay ${src_dir}/testdata/${stem})
      set_tests_properties(fuzz_replay.${stem} PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

function(tolm_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tolm_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists, in the fuzz build only. The fuzz targets and every target they link or
# depend on are built as usual. Every other target leaves the default build, and an object library
# <target>_includes in its place compiles its sources with the same flags, include paths and libraries for
# the compiler's diagnostics alone (cmake/syntax_only), so that a file which does not include what it uses
# still fails this build. Sources the build generates are left to their own targets.
function(tolm_fuzz_layout)
  get_property(queue GLOBAL PROPERTY TOLM_FUZZ_TARGETS)
  set(built)
  set(walked)
  while(queue)
    list(POP_FRONT queue target)
    if(target IN_LIST walked OR NOT TARGET ${target})
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND walked ${target})
    list(APPEND built ${target})
    # What a target links it needs built with all it links in turn; a target named only by its file, or one
    # it waits for, is built as itself.
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(items ${target} ${prop})
      foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1" item "${item}")
        string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" file "${item}")
        if(NOT TARGET "${file}")
          continue()
        elseif(file STREQUAL item AND NOT prop STREQUAL "MANUALLY_ADDED_DEPENDENCIES")
          list(APPEND queue ${item})
        elseif(NOT file IN_LIST built)
          list(APPEND built ${file})
        endif()
      endforeach()
    endforeach()
  endwhile()

  tolm_targets_below(${PROJECT_SOURCE_DIR} all_targets)
  foreach(target IN LISTS all_targets)
    get_target_property(type ${target} TYPE)
    if(target IN_LIST built OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(checked)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\.(c|cc|cpp|cxx)$" AND NOT src MATCHES "^\\$<")
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
        if(NOT src MATCHES "^${PROJECT_BINARY_DIR}/")
          list(APPEND checked ${src})
          # What the target's folder sets on the source alone (definitions, options) holds for its check too.
          foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
            get_source_file_property(value ${src} DIRECTORY ${source_dir} ${prop})
            if(value)
              set_property(SOURCE ${src} DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY ${prop} ${value})
            endif()
          endforeach()
        endif()
      endif()
    endforeach()
    if(NOT checked)
      continue()
    endif()
    add_library(${target}_includes OBJECT ${checked})
    # Evaluated for the original target: its own settings and all that the libraries it links hand on.
    target_include_directories(${target}_includes PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target}_includes PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_compile_options(${target}_includes PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
    get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${target}_includes ${deps})
    endif()
    # The compiler cache keeps these checks too.
    set(launcher ${PROJECT_SOURCE_DIR}/cmake/syntax_only ${CCACHE_PROGRAM})
    set_target_properties(${target}_includes PROPERTIES C_COMPILER_LAUNCHER "${launcher}"
      CXX_COMPILER_LAUNCHER "${launcher}")
  endforeach()

endfunction()

# What scripts/fuzz runs: each target's program and its corpus folder, a tab between them, one a line.
function(tolm_fuzz_list)
  get_property(targets GLOBAL PROPERTY TOLM_FUZZ_LIST)
  list(JOIN targets "\n" targets)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${targets}\n")
endfunction()

# tolm_program(DEPS libs... [TEST_DEPS libs...]) in a folder of src/bin: the folder is one program. Its sources
# other than main.cpp make a library named after the folder ("tolm-proxy-guard" -> tolm_proxy_guard, with its
# *_test.cpp files as that library's tests), and main.cpp makes the executable named as the folder.
function(tolm_program)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(program ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "-" "_" library ${program})
  tolm_module(NAME ${library} DEPS ${P_DEPS} TEST_DEPS ${P_TEST_DEPS} EXCLUDE main.cpp)
  add_executable(${program} main.cpp)
  target_link_libraries(${program} PRIVATE ${library})
  tolm_use_pch(${program})
  if(TARGET ${library}_test)
    add_dependencies(${library}_test ${program})
  endif()
endfunction()

# tolm_sign(target): the program gets the build's detached signature ("<program>.sig") each time it is linked,
# the code signature of this platform (the service manager and the helper run or talk to signed programs
# only). The key is the build's (src/runtime makes it) or TOLM_CORE_SIGNING_PRIVATE_KEY.
function(tolm_sign target)
  if(TOLM_CORE_SIGNING_PRIVATE_KEY)
    set(key ${TOLM_CORE_SIGNING_PRIVATE_KEY})
  else()
    set(key ${PROJECT_BINARY_DIR}/signing/core-dev-key.pem)
  endif()
  add_dependencies(${target} tolm-core-sign tolm-signing-keys)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:tolm-core-sign> sign ${key} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
