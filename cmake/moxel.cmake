# Helpers shared by every folder of the tree.
#
# moxel_library(<name> [DEPS <targets...>] [SOURCES <files...>])
#   A static library from every *.cpp of the calling folder except *_test.cpp
#   (or from SOURCES when given), with the tree root on the include path so
#   that headers are named from the root ("pkg/base/error.h").
#   Each *_test.cpp of the folder becomes one test binary linked against the
#   library and GoogleTest, registered with CTest as <name>.<file>. Tests find
#   the checkout and the build folder through tests/support/checkout.h, never
#   through paths compiled into their objects (the compiler cache serves every
#   clone only while objects do not depend on the clone's folder). A test file
#   whose name holds "e2e" runs a whole program: CTest starts it first, so the
#   slow ones overlap the many short unit tests instead of trailing them.
#
# moxel_add_subdirs(<dir>)
#   add_subdirectory() for every folder below <dir> that holds a CMakeLists.txt,
#   looking through folders that hold none, so new folders never touch a
#   shared list. A folder with a CMakeLists.txt calls this itself for its own
#   children when it has any.

# The checkout's and build folder's paths, compiled once per build folder.
set(moxel_checkout_cpp ${CMAKE_BINARY_DIR}/moxel_checkout.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/checkout.cpp.in ${moxel_checkout_cpp} @ONLY)
add_library(moxel_checkout STATIC ${moxel_checkout_cpp})
target_include_directories(moxel_checkout PUBLIC ${CMAKE_SOURCE_DIR})

function(moxel_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${dir}/${child} OR child MATCHES "^(build|node_modules|testdata|\\..*)$")
      continue()
    endif()
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    else()
      moxel_add_subdirs(${dir}/${child})
    endif()
  endforeach()
endfunction()

function(moxel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  moxel_tests(${name} DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# moxel_tests(<prefix> DEPS <targets...>): one test binary per *_test.cpp.
function(moxel_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT MOXEL_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${prefix}_${stem})
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} moxel_checkout GTest::gtest GTest::gmock GTest::gtest_main)
    # A test binary is never installed, so it gains nothing from being position independent; without it the
    # sanitizer builds drop millions of dynamic relocations: a quarter of each binary and of its link time.
    target_link_options(${exe} PRIVATE -no-pie)
    add_test(NAME ${prefix}.${stem} COMMAND ${exe})
    set_tests_properties(${prefix}.${stem} PROPERTIES TIMEOUT 600)
    if(stem MATCHES "e2e")
      set_tests_properties(${prefix}.${stem} PROPERTIES COST 1000)
    endif()
  endforeach()
endfunction()
