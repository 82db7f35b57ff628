# Warnings and numeric code generation shared by every target of ours.
function(qvz_warnings target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# Numeric results must match bit for bit across machines: no fused
# multiply-add contraction and no host-specific instruction selection.
add_compile_options(-ffp-contract=off)

if(QVZ_SANITIZE)
  add_compile_options(-fsanitize=${QVZ_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QVZ_SANITIZE})
  # The sanitizer tree exists to run the tests once, not to be measured or
  # debugged step by step: -O1 with line tables only (which is all a
  # sanitizer report prints) compiles in far less time than -O2 with full
  # debug info, and on a loaded machine its build is most of a CI run.
  option(QVZ_SANITIZE_FAST_BUILD "Compile the sanitizer tree at -O1 with line tables only" ON)
  if(QVZ_SANITIZE_FAST_BUILD)
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1> -g1)
  endif()
  # An instrumented unity batch needs up to about 2.5 GB to compile, three
  # times a plain one: as many compiles as `--parallel` asks for can run the
  # machine out of memory, and the kernel then kills a compiler without a
  # message. The compiles share a pool sized by the memory free at
  # configure time (the links are few and run apart).
  cmake_host_system_information(RESULT free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
  math(EXPR fitting "${free_mib} / 2560")
  if(fitting LESS 1)
    set(fitting 1)
  endif()
  set(QVZ_SANITIZE_COMPILE_JOBS ${fitting} CACHE STRING "Compiles at once in a sanitizer build")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS sanitized_compile=${QVZ_SANITIZE_COMPILE_JOBS})
  set(CMAKE_JOB_POOL_COMPILE sanitized_compile)
endif()

# The libFuzzer build: coverage for the fuzzer in every library, with the
# address and undefined-behaviour sanitizers. libstdc++ 12 opens <expected>
# only for `__cpp_concepts >= 202002L`, the value that stands for
# conditionally trivial special members; clang 16 implements those but still
# reports the older value, so the fuzz build states the newer one.
if(QVZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QVZ_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -U__cpp_concepts -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
endif()
