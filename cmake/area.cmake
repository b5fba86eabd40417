# pelorix_area(NAME [DIR dir] [SERIAL] [DEPS target...] [TEST_DEPS target...])
#
# Declares the static library pelorix_NAME from the .cpp files directly under
# src/DIR (DIR defaults to NAME), linked with pelorix_base (the floor every
# area stands on) unless it is that area, and, when tests/unit/NAME holds any .cpp,
# the GoogleTest executable unit_NAME (unless PELORIX_TESTS is off). Files are globbed, so adding one needs
# no CMake edit; a subdirectory is its own area. SERIAL runs the area's
# tests one at a time with nothing else beside them (tests whose peers keep
# time, such as keep-alives against a real sshd, fail on a loaded machine).
#
# One precompiled header serves every area: the floor builds it and all
# others reuse it (a copy per target cost some 240 MB of disk and a compile
# each). Reusing needs the same compile flags, which every target has by
# linking pelorix_base.
#
# The unit tests compile without optimisation and without the header: at
# -O2 they were well over a third of a fresh build's compile time, almost
# all of it spent optimising test bodies; the code under test is in the
# areas' libraries, built as configured. (A header built with -O2 is
# refused at -O0, and one of their own saves less than it costs.)
set(PELORIX_PCH <boost/asio.hpp> <nlohmann/json.hpp>)
function(pelorix_use_pch target)
  if(target STREQUAL "pelorix_base")
    target_precompile_headers(${target} PRIVATE ${PELORIX_PCH})
  else()
    target_precompile_headers(${target} REUSE_FROM pelorix_base)
  endif()
endfunction()

function(pelorix_area name)
  cmake_parse_arguments(A "SERIAL" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${A_DIR}/*.cpp)
  if(NOT srcs)
    # An area whose code has not arrived yet still links.
    file(WRITE ${CMAKE_BINARY_DIR}/empty_${name}.cpp "")
    set(srcs ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
  endif()
  add_library(pelorix_${name} STATIC ${srcs})
  target_include_directories(pelorix_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pelorix_${name} PUBLIC ${A_DEPS})
  if(NOT name STREQUAL "base")
    target_link_libraries(pelorix_${name} PUBLIC pelorix_base)
  endif()
  pelorix_use_pch(pelorix_${name})
  set(tests)
  if(PELORIX_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${name}/*.cpp)
  endif()
  if(tests)
    add_executable(unit_${name} ${tests})
    target_link_libraries(unit_${name} PRIVATE pelorix_${name} ${A_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_options(unit_${name} PRIVATE -O0)
    # An empty home: local shells in the tests are login shells, and this
    # machine's own start-up files must not decide how long they take.
    set(home ${CMAKE_BINARY_DIR}/test-home)
    file(MAKE_DIRECTORY ${home})
    if(A_SERIAL)
      gtest_discover_tests(unit_${name} DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE ENVIRONMENT HOME=${home})
    else()
      gtest_discover_tests(unit_${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT HOME=${home})
    endif()
  endif()
endfunction()
