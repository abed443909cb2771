# Module helpers. A module is one folder: its non-test sources make one static library, its *_test.cpp files
# one GoogleTest executable, its *_fuzz.cpp files libFuzzer targets (clang builds with TOLM_FUZZ only).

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
if(TOLM_BUILD_TESTS)
  add_library(tolm_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tolm_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
  target_compile_options(tolm_test_pch PRIVATE $<$<CONFIG:CI>:-O0>)
  target_precompile_headers(tolm_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp)
endif()

function(tolm_use_test_pch target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:CI>:-O0>)
  if(NOT TOLM_FUZZ)
    target_precompile_headers(${target} REUSE_FROM tolm_test_pch)
  endif()
endfunction()

function(tolm_use_unity target)
  if(TOLM_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLM_UNITY_BATCH})
  endif()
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
    # Linking an engine library's tests links the library with everything they use from it.
    if(TOLM_ODR_CHECK AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/engine/")
      add_dependencies(odr_check ${M_NAME}_test)
    endif()
  endif()

  # Outside fuzzing builds every fuzz target still runs in the suite: over its corpus folder
  # (testdata/<target>/ beside it, if any) and a bounded, seeded set of mutations.
  if(TOLM_BUILD_TESTS AND NOT TOLM_FUZZ AND fuzz_sources)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem ${src} NAME_WE)
      get_filename_component(src_dir ${src} DIRECTORY)
      add_executable(${stem}_replay ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_link_libraries(${stem}_replay PRIVATE ${M_NAME})
      tolm_use_pch(${stem}_replay)
      add_test(NAME fuzz_replay.${stem} COMMAND ${stem}_replay ${src_dir}/testdata/${stem})
      set_tests_properties(fuzz_replay.${stem} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()

  if(TOLM_FUZZ AND fuzz_sources)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${M_NAME})
    endforeach()
  endif()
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
