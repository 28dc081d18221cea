# External libraries, all from Debian packages installed by scripts/setup
# (`scripts/setup run` brings those of the agent alone, QB_TESTS=OFF).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL 8 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(CAP REQUIRED IMPORTED_TARGET libcap)
find_library(SNAPPY_LIB snappy REQUIRED)
find_path(SNAPPY_INCLUDE snappy-c.h REQUIRED)
add_library(qb_snappy INTERFACE)
target_link_libraries(qb_snappy INTERFACE ${SNAPPY_LIB})
target_include_directories(qb_snappy INTERFACE ${SNAPPY_INCLUDE})
find_path(MSGPACK_INCLUDE msgpack.hpp)
add_library(qb_msgpack INTERFACE)
if(MSGPACK_INCLUDE)
  target_include_directories(qb_msgpack INTERFACE ${MSGPACK_INCLUDE})
endif()
target_compile_definitions(qb_msgpack INTERFACE MSGPACK_NO_BOOST)
# What only the tests and the benchmarks link.
if(QB_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
  find_package(benchmark QUIET)
endif()
# qb_soname(<var> <library>): the run-time name of a shared library.
function(qb_soname var library)
  execute_process(COMMAND objdump -p ${library} OUTPUT_VARIABLE dynamic ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^\n ]+)" _ "${dynamic}")
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
# CPU and heap profiles of the agent itself; without gperftools both kinds are
# refused. The CPU profiler's library is opened by its run-time name when a
# profile is asked for, so an agent that never profiles does not pay for
# loading it.
find_library(PROFILER_LIB profiler)
find_library(TCMALLOC_LIB tcmalloc)
find_path(PROFILER_INCLUDE gperftools/profiler.h)
add_library(qb_profiler INTERFACE)
# Heap profiles need tcmalloc as the process's allocator, so the normal build
# links it into the agent, into the benchmarks (whose figures are then the
# agent's) and into the driver's test program (which takes heap profiles).
# The sanitizer, TSan and fuzz builds keep their sanitizers' allocators and
# refuse heap profiles. Elsewhere the profiler uses tcmalloc only where the
# process already has it.
add_library(qb_tcmalloc INTERFACE)
if(PROFILER_LIB AND TCMALLOC_LIB AND PROFILER_INCLUDE)
  qb_soname(PROFILER_SONAME ${PROFILER_LIB})
  qb_soname(TCMALLOC_SONAME ${TCMALLOC_LIB})
  if(PROFILER_SONAME AND TCMALLOC_SONAME)
    target_include_directories(qb_profiler INTERFACE ${PROFILER_INCLUDE})
    target_compile_definitions(qb_profiler INTERFACE QB_HAVE_GPERFTOOLS QB_PROFILER_LIBRARY="${PROFILER_SONAME}")
    if(NOT (QB_SANITIZE OR QB_TSAN OR QB_FUZZ))
      target_compile_definitions(qb_profiler INTERFACE QB_TCMALLOC_LIBRARY="${TCMALLOC_SONAME}")
      target_link_libraries(qb_tcmalloc INTERFACE ${TCMALLOC_LIB})
      target_compile_definitions(qb_tcmalloc INTERFACE QB_HAVE_TCMALLOC)
    endif()
  endif()
endif()
