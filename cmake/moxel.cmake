# Helpers shared by every folder of the tree.
#
# moxel_library(<name> [DEPS <targets...>] [SOURCES <files...>])
#   A static library from every *.cpp of the calling folder except *_test.cpp
#   (or from SOURCES when given), with the tree root on the include path so
#   that headers are named from the root ("pkg/base/error.h").
#   The folder's *_test.cpp files are its tests: see moxel_tests. Tests find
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

# moxel_tests(<prefix> DEPS <targets...>)
#   The folder's *_test.cpp files make one test binary, <prefix>_tests, linked
#   once against DEPS and GoogleTest: linking the sanitizer builds costs more
#   than compiling most test files, so a binary per file made linking most of
#   a build. Each file is still its own CTest test, <prefix>.<file>, run in a
#   process of its own (cmake/test_main.cpp), so what one file's tests do to
#   the process never meets another file's tests. A file that registers a
#   global test environment (its own installation and database, say) keeps a
#   binary of its own, <prefix>_<file>: gtest sets up every environment of a
#   binary whichever tests run. For a file in the shared binary,
#   <prefix>_<file> is a target that builds it; a dependency added to that
#   target (a program the test runs) is handed on to the binary.
#   moxel_test_binaries(<prefix> <var>) lists the folder's test binaries.
if(MOXEL_TESTS)
  add_library(moxel_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  target_link_libraries(moxel_test_main PUBLIC GTest::gtest)

  # Tests start `python3` by name for their stand-in servers and scripts.
  # Where that name is a version manager's shim (a shell script that runs
  # dozens of processes to pick an interpreter, about a second of CPU per
  # start), the tests get a folder of their own first on PATH that names the
  # interpreter the shim picks.
  execute_process(COMMAND python3 -c "import sys; print(sys.executable)" OUTPUT_VARIABLE moxel_python
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  set(moxel_test_path "")
  if(rc EQUAL 0 AND IS_ABSOLUTE "${moxel_python}")
    set(dir ${CMAKE_BINARY_DIR}/test-path)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${moxel_python} ${dir}/python3 SYMBOLIC)
    set(moxel_test_path "PATH=path_list_prepend:${dir}")
  endif()
endif()

function(moxel_test_binary exe deps)
  add_executable(${exe} ${ARGN})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${deps} moxel_checkout moxel_test_main GTest::gtest GTest::gmock)
  # A test binary is never installed, so it gains nothing from being position independent; without it the
  # sanitizer builds drop millions of dynamic relocations: a quarter of each binary and of its link time.
  target_link_options(${exe} PRIVATE -no-pie)
endfunction()

function(moxel_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT MOXEL_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(shared)
  set(binaries)
  foreach(t IN LISTS tests)
    file(STRINGS ${t} env REGEX "AddGlobalTestEnvironment" LIMIT_COUNT 1)
    get_filename_component(stem ${t} NAME_WE)
    if(env)
      moxel_test_binary(${prefix}_${stem} "${ARG_DEPS}" ${t})
      list(APPEND binaries ${prefix}_${stem})
      add_test(NAME ${prefix}.${stem} COMMAND ${prefix}_${stem})
    else()
      list(APPEND shared ${t})
    endif()
  endforeach()
  set(exe ${prefix}_tests)
  set(file_targets)
  if(shared)
    moxel_test_binary(${exe} "${ARG_DEPS}" ${shared})
    list(APPEND binaries ${exe})
    foreach(t IN LISTS shared)
      get_filename_component(stem ${t} NAME_WE)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
      add_custom_target(${prefix}_${stem})
      add_dependencies(${prefix}_${stem} ${exe})
      list(APPEND file_targets ${prefix}_${stem})
      add_test(NAME ${prefix}.${stem} COMMAND ${exe} --moxel_test_file=${rel})
    endforeach()
    # The folder's CMakeLists.txt adds its dependencies after this call.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL moxel_forward_test_deps ${exe} ${file_targets})")
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set_tests_properties(${prefix}.${stem} PROPERTIES TIMEOUT 600)
    if(moxel_test_path)
      set_tests_properties(${prefix}.${stem} PROPERTIES ENVIRONMENT_MODIFICATION ${moxel_test_path})
    endif()
    if(stem MATCHES "e2e")
      set_tests_properties(${prefix}.${stem} PROPERTIES COST 1000)
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY moxel_test_binaries_${prefix} ${binaries})
endfunction()

function(moxel_test_binaries prefix var)
  get_property(binaries GLOBAL PROPERTY moxel_test_binaries_${prefix})
  set(${var} ${binaries} PARENT_SCOPE)
endfunction()

function(moxel_forward_test_deps exe)
  foreach(t IN LISTS ARGN)
    get_target_property(deps ${t} MANUALLY_ADDED_DEPENDENCIES)
    list(REMOVE_ITEM deps ${exe})
    if(deps)
      add_dependencies(${exe} ${deps})
    endif()
  endforeach()
endfunction()
