# How the project's own code is compiled and linked, in one place. tovrel_build_settings() runs
# at the end of the top-level CMakeLists.txt over every target of every folder, so a library or
# test executable added later gets the same settings without a build edit here.
#
# - Every tovrel_ library and all test code compile in unity batches: most of a source's compile
#   time is parsing and instantiating the same headers (json, fmt, the standard library); a batch
#   does that once (the libraries take a quarter of the processor time they took file by file).
#   A batch stays small so that a change to one file rebuilds only its neighbours. The files of
#   a batch share their anonymous namespaces, so a file-local name must not repeat within one
#   library; only the log target constants that nearly every file declares (kTarget and its
#   variants) are made file-specific by the build itself.
# - Test code compiles at -Og: the code under test stays at the build's level, and the tests'
#   own code (gtest, matchers, fixtures) compiles in a quarter less time.
# - Everything links with lld when the toolchain has it: the test executables each link the
#   whole program.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOVREL_HAVE_LLD)
# 0 puts each target in one batch: a build with it finds every name that two files of a
# library share, whichever batches they fall into later.
set(TOVREL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch (0: a whole target in one)")
# Each file of a batch sees TOVREL_UNITY_ID as a name of its own, and the log target names as
# macros spelling <name>_<that id>.
set(TOVREL_UNITY_BEFORE [=[
#define TOVREL_UNITY_CAT2(a, b) a##_##b
#define TOVREL_UNITY_CAT(a, b) TOVREL_UNITY_CAT2(a, b)
#define kTarget TOVREL_UNITY_CAT(kTarget, TOVREL_UNITY_ID)
#define kLogTarget TOVREL_UNITY_CAT(kLogTarget, TOVREL_UNITY_ID)
#define kModuleTarget TOVREL_UNITY_CAT(kModuleTarget, TOVREL_UNITY_ID)
#define kLog TOVREL_UNITY_CAT(kLog, TOVREL_UNITY_ID)]=])
set(TOVREL_UNITY_AFTER [=[
#undef kTarget
#undef kLogTarget
#undef kModuleTarget
#undef kLog]=])

function(tovrel_target_settings target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" in_tests)
  if(target MATCHES "^tovrel_" OR in_tests EQUAL 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TOVREL_UNITY_BATCH}
                          UNITY_BUILD_UNIQUE_ID TOVREL_UNITY_ID
                          UNITY_BUILD_CODE_BEFORE_INCLUDE "${TOVREL_UNITY_BEFORE}"
                          UNITY_BUILD_CODE_AFTER_INCLUDE "${TOVREL_UNITY_AFTER}")
    # A .cpp included in a batch counts as a header to gcc, which then warns on every class
    # holding a type of the file's anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(in_tests EQUAL 0)
    target_compile_options(${target} PRIVATE -Og)
    # At -Og gcc's maybe-uninitialized reports objects the standard library builds in place
    # (std::stop_source, an std::optional<std::string> assigned in place), and whether it fires
    # depends on the checkout's path through TOVREL_SOURCE_DIR: off for test code, which the
    # sanitizer pass covers; the libraries keep it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
  if(TOVREL_HAVE_LLD AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

function(tovrel_build_settings)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      tovrel_target_settings(${target})
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()
