# keplo_program_link(target): how the keplo executable (and its test build)
# is linked, so that its helper modes start in about the time of a bare
# process. Figures and reasons: docs/ARCHITECTURE.md, "Start-up cost".
#
# - The C++ runtime (libstdc++, libgcc) goes into the executable: each shared
#   library is a file the dynamic loader maps, relocates and initialises at
#   every start. glibc stays shared, so the window mode can dlopen its module.
# - Not position-independent (KEPLO_PIE off): a PIE's loader first rewrites
#   some 5,000 pointers (vtables, tables of the C++ runtime and RE2) in about
#   15 pages on every start, which measured 0.3 x /bin/true of the hook's
#   round trip. The libraries, heap and stack are still placed at random.
# - libm is reached through its lazy stand-in (KeploDeps.cmake), linked whole
#   so that every mathematical call in the program, the C++ runtime's and
#   SQLite's included, binds to it; --as-needed then drops libm.so.6 from the
#   libraries loaded at start.
# - Start-up code together: with -z keep-text-section-prefix (mold, lld) the
#   static initialisers (.text.startup) and the cold paths (.text.unlikely)
#   stay in sections of their own instead of being strewn over the 90 MB of
#   code, so a start touches some 30 fewer pages. GNU ld groups them anyway.
option(KEPLO_PIE "Link the keplo executable position-independent" OFF)
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,keep-text-section-prefix" KEPLO_HAVE_KEEP_TEXT_PREFIX)

function(keplo_program_link target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,keplo_lazy_m>")
  if(NOT KEPLO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(KEPLO_HAVE_KEEP_TEXT_PREFIX)
    target_link_options(${target} PRIVATE LINKER:-z,keep-text-section-prefix)
  endif()
endfunction()
