# The compiler of the fuzz build (preset "fuzz"): Debian's clang with its
# libFuzzer runtime. Every library the targets link is instrumented for
# coverage and built with address and undefined-behaviour checks; only the
# targets themselves link the fuzzer's main (fuzz/CMakeLists.txt).
#
# clang 16 is the first of Debian's clangs that compiles the standard
# library's std::expected, which every Result of the tree is: it needs
# conditionally trivial special members. clang 16 does implement them but
# still reports an older concepts level, for which the library hides the
# header, so the level is stated here.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(fuzz_flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${fuzz_flags}")
set(CMAKE_CXX_FLAGS_INIT "${fuzz_flags} -D__cpp_concepts=202002L -Wno-macro-redefined")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
