# libFuzzer targets, built only with -DQV_FUZZ=ON under clang. Each tests/<dir>/<name>_fuzz.cpp
# is a target compiled with QV_LIBFUZZER; its seeds sit beside it in <name>_corpus/ (or in the
# folder a row below names). In the ordinary build the same files replay their seeds as tests.
set(QV_FUZZ_TARGETS "")
# Every target may reach a database keyset through the public calls; the driver manager's own
# allocations, kept until exit, are not the target's leaks.
function(qv_fuzz_target name source corpus)
  add_executable(fuzz_${name} ${source} ${ARGN}
                 ${CMAKE_SOURCE_DIR}/tests/keysets/dbms_lsan_suppressions.cpp)
  target_compile_definitions(fuzz_${name} PRIVATE QV_LIBFUZZER)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE qv_internal GTest::gtest)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_LIST "fuzz_${name}|${corpus}")
endfunction()

file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_fuzz.cpp)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(stem ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  qv_fuzz_target(${name} ${src} ${dir}/${name}_corpus)
endforeach()
# The big-number target compares with libcrypto through the tests' oracle.
qv_fuzz_target(bignum_ops ${CMAKE_SOURCE_DIR}/tests/bignum/fuzz_ops.cpp
               ${CMAKE_SOURCE_DIR}/tests/bignum/data/fuzz_seeds
               ${CMAKE_SOURCE_DIR}/tests/bignum/oracle.cpp)

# The list the runner reads: one "binary|corpus" line per target.
get_property(fuzz_list GLOBAL PROPERTY QV_FUZZ_LIST)
string(REPLACE ";" "\n" fuzz_lines "${fuzz_list}")
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${fuzz_lines}\n")

set(fuzz_binaries "")
foreach(row IN LISTS fuzz_list)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 binary)
  list(APPEND fuzz_binaries ${binary})
endforeach()
add_custom_target(fuzz_all DEPENDS ${fuzz_binaries})
