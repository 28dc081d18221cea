# Subsystems, in dependency order. Each becomes one static library
# qb_<name> made of the sources its module directories register, and one
# test program qb_<name>_test made of their tests.
set(QB_SUBSYSTEMS runtime foundation service capture digest cassandra agent driver)

set(QB_DEPS_runtime     Threads::Threads OpenSSL::Crypto)
set(QB_DEPS_foundation  qb_runtime PkgConfig::RE2 nlohmann_json::nlohmann_json CURL::libcurl PkgConfig::CAP OpenSSL::SSL)
set(QB_DEPS_service     qb_foundation ZLIB::ZLIB)
set(QB_DEPS_capture     qb_service PkgConfig::PCAP)
set(QB_DEPS_digest      qb_foundation)
set(QB_DEPS_cassandra   qb_capture qb_digest PkgConfig::LZ4 qb_snappy)
set(QB_DEPS_agent       qb_cassandra qb_msgpack)
set(QB_DEPS_driver      qb_agent qb_profiler)

# qb_sources(<subsystem> files...): adds library sources of this directory.
function(qb_sources subsystem)
  foreach(f IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY QB_SRC_${subsystem} ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
endfunction()

# qb_tests(<subsystem> files...): adds unit-test sources of this directory.
function(qb_tests subsystem)
  foreach(f IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY QB_TEST_${subsystem} ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
endfunction()

# qb_test_deps(<subsystem> targets...): extra libraries for that test program.
function(qb_test_deps subsystem)
  set_property(GLOBAL APPEND PROPERTY QB_TESTDEPS_${subsystem} ${ARGN})
endfunction()

# qb_unity(<target> ON|OFF): compiles the target's sources in batches of
# eight, each batch one translation unit, so that the headers they share are
# parsed (and, by clang-tidy, analysed) once a batch instead of once a file.
# Names at file scope must then differ between the files of one target.
function(qb_unity target on)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${on}
    UNITY_BUILD_BATCH_SIZE 8
    # The batch's own includes of .cpp files are the point of it.
    UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
  # g++ takes every file a batch includes for a header and warns of a class
  # there with a member of a type of the file's anonymous namespace, which
  # in a source file is plain; file-by-file builds keep the warning.
  if(on AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qb_optimise(<target>): the agent's own code at -O3 in the optimised g++
# build: about 4 % fewer instructions per query event than -O2 in both
# capture modes, for about 4 % more compile time (link-time optimisation
# instead ran 5 % more instructions). At -O3, g++ 12 reports an overlapping
# memcpy inside libstdc++'s `"text" + std::string` that cannot happen (GCC
# bug 105329), so -Wrestrict is off where -O3 is on.
function(qb_optimise target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT (QB_SANITIZE OR QB_TSAN))
    target_compile_options(${target} PRIVATE -O3 -Wno-restrict)
  endif()
endfunction()

macro(qb_make_subsystems)
  set(_qb_prev "")
  set(_qb_tests "")
  foreach(s IN LISTS QB_SUBSYSTEMS)
    get_property(_src GLOBAL PROPERTY QB_SRC_${s})
    if(_src)
      add_library(qb_${s} STATIC ${_src})
      # The libraries are compiled file by file unless asked, so that the
      # default build still proves each source complete on its own.
      qb_unity(qb_${s} ${QB_UNITY_BUILD})
      qb_optimise(qb_${s})
    else()
      add_library(qb_${s} INTERFACE)
    endif()
    set(_vis PUBLIC)
    if(NOT _src)
      set(_vis INTERFACE)
    endif()
    target_include_directories(qb_${s} ${_vis} ${PROJECT_SOURCE_DIR}/src)
    foreach(d IN LISTS QB_DEPS_${s})
      if(TARGET ${d} OR d MATCHES "::")
        target_link_libraries(qb_${s} ${_vis} ${d})
      endif()
    endforeach()
    get_property(_tst GLOBAL PROPERTY QB_TEST_${s})
    if(_tst AND QB_TESTS)
      get_property(_tdeps GLOBAL PROPERTY QB_TESTDEPS_${s})
      # Every test program keeps the crypto library's state to its end
      # (tests/support/crypto_exit.cpp says why).
      add_executable(qb_${s}_test ${_tst} ${PROJECT_SOURCE_DIR}/tests/support/crypto_exit.cpp)
      # Its one static initialiser must run in a unit of its own (the file says why).
      set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/crypto_exit.cpp
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      qb_unity(qb_${s}_test ON)
      list(APPEND _qb_tests qb_${s}_test)
      target_link_libraries(qb_${s}_test PRIVATE qb_${s} ${_tdeps} GTest::gtest GTest::gmock GTest::gtest_main)
      # The runtime's own tests stay free of what the support library builds on.
      if(NOT s STREQUAL "runtime")
        target_link_libraries(qb_${s}_test PRIVATE qb_test_support)
      endif()
      gtest_discover_tests(qb_${s}_test
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        PROPERTIES ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${s}
        DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
  # qb_unit_tests builds every unit-test program and nothing else.
  add_custom_target(qb_unit_tests DEPENDS ${_qb_tests})
endmacro()

# qb_fuzz_target(<name> <source> LIBS <libraries>...): a libFuzzer target,
# built only with -DQB_FUZZ=ON. Its seed corpus is tests/fuzz/<name>/.
function(qb_fuzz_target name source)
  if(NOT QB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QB_FUZZ_TARGETS ${name})
endfunction()

# fuzz_targets builds every target; fuzz-targets.txt lists them, one
# "<program> <seed directory>" a line, for scripts/fuzz.
macro(qb_make_fuzz_targets)
  if(QB_FUZZ)
    get_property(_fuzz GLOBAL PROPERTY QB_FUZZ_TARGETS)
    add_custom_target(fuzz_targets DEPENDS ${_fuzz})
    set(_lines "")
    foreach(t IN LISTS _fuzz)
      string(APPEND _lines "$<TARGET_FILE:${t}> ${PROJECT_SOURCE_DIR}/tests/fuzz/${t}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${_lines}")
  endif()
endmacro()
