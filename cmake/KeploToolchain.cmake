# How the tree is compiled and linked: the linker, unity batches and the
# sanitizer build type. The measurements behind each choice are in
# docs/ARCHITECTURE.md ("The build").
include(CheckLinkerFlag)

# The linker: mold, else lld, else the compiler's own (GNU ld). GNU ld spends
# most of a test executable's link reading and copying debug information.
set(KEPLO_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld, bfd, default")
set_property(CACHE KEPLO_LINKER PROPERTY STRINGS auto mold lld bfd default)
set(keplo_linker_candidates "")
if(KEPLO_LINKER STREQUAL "auto")
  set(keplo_linker_candidates mold lld)
elseif(NOT KEPLO_LINKER STREQUAL "default")
  set(keplo_linker_candidates ${KEPLO_LINKER})
endif()
set(KEPLO_LINKER_USED "default")
foreach(l IN LISTS keplo_linker_candidates)
  check_linker_flag(CXX "-fuse-ld=${l}" KEPLO_HAVE_LD_${l})
  if(KEPLO_HAVE_LD_${l})
    add_link_options(-fuse-ld=${l})
    set(KEPLO_LINKER_USED ${l})
    break()
  endif()
endforeach()
if(NOT KEPLO_LINKER STREQUAL "auto" AND NOT KEPLO_LINKER STREQUAL "default" AND KEPLO_LINKER_USED STREQUAL "default")
  message(FATAL_ERROR "KEPLO_LINKER=${KEPLO_LINKER}: the compiler cannot link with it")
endif()
message(STATUS "Keplo: linker ${KEPLO_LINKER_USED}")

# Unity batches: the sources of a target compiled a few at a time as one
# translation unit, so the standard library's and the project's headers are
# parsed once per batch instead of once per file (parsing is about half of a
# file's compile). Off by default: a change to one file recompiles its whole
# batch, which the development tree's edit-build loop should not pay; the test
# tree (scripts/test) turns it on. File-local names (anonymous namespaces,
# statics) must therefore differ between the files of one package.
option(KEPLO_UNITY "Compile each target's sources in unity batches" OFF)
set(KEPLO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
if(KEPLO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KEPLO_UNITY_BATCH})
endif()

# The build type Sanitize (scripts/test's tree): AddressSanitizer (with leak
# detection) and UndefinedBehaviorSanitizer, every finding fatal. -Og keeps
# the instrumented code cheap to compile (at -O2 the checks double a file's
# compile time) and -g1 gives sanitizer reports their file and line. The
# sanitizer runtimes are linked statically, so an executable loads no library
# it would not load otherwise (tests check the helper modes' library list). A
# target with the property KEPLO_UNSANITIZED stays uninstrumented (the window
# module: C glue to GTK, loaded into the instrumented executable).
# project() creates the flag variables of an unknown build type empty, so
# empty ones are set here.
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS_SANITIZE)
    set(CMAKE_${lang}_FLAGS_SANITIZE "-Og -g1 -DNDEBUG" CACHE STRING "${lang} flags of the Sanitize build type" FORCE)
  endif()
endforeach()
if(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
  set(keplo_instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:KEPLO_UNSANITIZED>>>")
  add_compile_options(
    "$<$<AND:${keplo_instrumented},$<COMPILE_LANGUAGE:C,CXX>>:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=all>")
  add_link_options(
    "$<${keplo_instrumented}:-fsanitize=address,undefined;-static-libasan;-static-libubsan>")
endif()

# Thin static libraries: an archive names its object files instead of holding
# a second copy of them (the test tree's objects alone are some 800 MB).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
