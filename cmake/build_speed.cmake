# Build speed: most of a compile here is spent on the same heavy headers
# (Boost.Asio and Beast coroutine code, fmt, GoogleTest, the JSON value)
# and on generating their inline code again in every object file.
#   - precompiled headers parse those headers once per target;
#   - unity builds compile several sources of a target as one, so their
#     shared inline code is generated once per batch instead of per file.
# `qvz_speed_up_build()`, called once at the end of the top-level
# CMakeLists.txt, applies both to every target defined by then, so new
# targets and new source files need nothing of their own.
#
# Precompiled headers are off by default: with GCC 12 the shared header
# (187 MB) costs about as much to load as its headers cost to parse, about
# 3 s of user and 3 s of system time per compile, on a loaded machine even
# more than the parse (a batch of tests: 42.4 CPU-s with it, 41.9 without;
# a benchmark: 21.2 against 18.6), and building the headers costs more
# again.
option(QVZ_PCH "Precompile the heavy shared headers" OFF)
option(QVZ_UNITY_BUILD "Compile the sources of a target in batches" ON)
set(QVZ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# The test programs have many small sources that all parse the same headers
# (GoogleTest's among them), so their batches are larger: 16 sources
# compile in about a third less CPU time than the same as two batches of 8,
# and take about 0.75 GB at -O1. The sanitizers' instrumentation triples
# the memory, and their compile pool (cmake/warnings.cmake) counts on
# batches of 8.
if(QVZ_SANITIZE)
  set(_qvz_test_batch 8)
else()
  set(_qvz_test_batch 16)
endif()
set(QVZ_TEST_UNITY_BATCH_SIZE ${_qvz_test_batch} CACHE STRING "Sources per unity batch of a test program")
# The test programs' own code is set-up and assertions around calls into the
# libraries, which keep the build type's optimisation; at -O1 it compiles in
# about a third less CPU time than at -O3. Debug info and sanitizers stay.
option(QVZ_TEST_O1 "Compile the test programs' own sources at -O1" ON)

# Sources that cannot share a batch with others (same names in anonymous
# namespaces, file-local macros): matched against the file name alone, so
# that a move to another folder keeps them out. A test file whose helpers
# share names with another's keeps them in a namespace named after the file
# instead, so that it still shares a batch.
set(QVZ_UNITY_SOLO_SOURCES
  fast_recall.cpp
  # Both install their commands through a file-local flag of one name.
  library_agents.cpp
)

set(QVZ_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/http/field.hpp> <boost/beast/http/message.hpp> <boost/beast/http/status.hpp>
  <boost/beast/http/string_body.hpp> <boost/beast/http/verb.hpp>
  [["base/json.hpp"]])

function(_qvz_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _qvz_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether `target` links GoogleTest (directly): it gets the test headers too.
function(_qvz_is_test target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(${out} FALSE PARENT_SCOPE)
  foreach(lib ${libs})
    if(lib MATCHES "GTest::")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# A target that builds the precompiled header every target of one kind of
# compile flags uses. Reusing another target's header would make each user
# wait until that whole target is built; this one holds only an empty file.
function(_qvz_pch_holder name)  # <name> HEADERS <header...> LINK <library...>
  cmake_parse_arguments(H "" "" "HEADERS;LINK" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Holds the shared precompiled header.\n")
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${H_LINK})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
  qvz_warnings(${name})
endfunction()

function(qvz_speed_up_build)
  _qvz_targets_below(${PROJECT_SOURCE_DIR} targets)
  # A precompiled header costs about as much CPU as compiling a batch, and
  # the targets of one kind of flags can all use one: one for the libraries
  # and programs, with the flags qvz_base passes on, and one for the test
  # programs (with GoogleTest, and at -O1). Targets whose flags differ
  # (GTK's) build their own; -Winvalid-pch reports a header GCC cannot use.
  # qvz_platform includes none of the heavy headers and needs none.
  set_target_properties(qvz_platform PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  if(QVZ_PCH)
    _qvz_pch_holder(qvz_pch HEADERS ${QVZ_PCH_HEADERS} LINK fmt::fmt Threads::Threads Boost::headers)
    target_include_directories(qvz_pch PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(test_pch "")
  foreach(target ${targets})
    get_target_property(kind ${target} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${target} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.cpp$")
    list(LENGTH srcs count)
    if(count EQUAL 0)
      continue()
    endif()
    _qvz_is_test(${target} is_test)
    set(test_flags "")
    if(is_test)
      # GoogleTest's messages name the test's file through __FILE__: relative
      # to the source folder, another clone's compiles hit ccache too.
      set(test_flags -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
      if(QVZ_TEST_O1)
        list(APPEND test_flags $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
      endif()
      target_compile_options(${target} PRIVATE ${test_flags})
    endif()
    get_target_property(no_pch ${target} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(own_pch ${target} QVZ_OWN_PCH)
    if(QVZ_PCH AND NOT no_pch)
      if(is_test)
        if(test_pch STREQUAL "")
          set(test_pch qvz_test_pch)
          get_target_property(libs ${target} LINK_LIBRARIES)
          _qvz_pch_holder(qvz_test_pch HEADERS ${QVZ_PCH_HEADERS} <gtest/gtest.h> LINK ${libs})
          target_compile_options(qvz_test_pch PRIVATE ${test_flags})
        endif()
        target_precompile_headers(${target} REUSE_FROM ${test_pch})
      elseif(own_pch)
        target_precompile_headers(${target} PRIVATE ${QVZ_PCH_HEADERS})
      else()
        target_precompile_headers(${target} REUSE_FROM qvz_pch)
      endif()
    endif()
    if(QVZ_UNITY_BUILD AND count GREATER 1)
      set(batch ${QVZ_UNITY_BATCH_SIZE})
      if(is_test)
        set(batch ${QVZ_TEST_UNITY_BATCH_SIZE})
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      # A batch includes the sources like headers, and g++ takes a class of
      # one that holds a type from its anonymous namespace for a fault.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      foreach(src ${srcs})
        get_filename_component(name ${src} NAME)
        get_source_file_property(generated ${src} TARGET_DIRECTORY ${target} GENERATED)
        if(name IN_LIST QVZ_UNITY_SOLO_SOURCES OR generated)
          set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
