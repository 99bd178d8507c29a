# Third-party libraries, all from Debian 12 packages (scripts/setup installs them).
# Each becomes an imported target under the dep:: prefix so packages link by name.
#
# How they are linked decides what the helper modes (`keplo hook`, ...) pay at
# every start: each shared library is one more file for the dynamic loader to
# map and relocate. So every library Debian ships as a static archive is linked
# from that archive (KEPLO_STATIC_DEPS, on by default), and simdjson, which
# Debian ships only as a shared library, is loaded on its first call
# (KeploLazyLib.cmake). glibc stays shared: the window mode loads its GTK
# module with dlopen. docs/ARCHITECTURE.md ("Start-up cost") has the figures.
option(KEPLO_STATIC_DEPS "Link third-party libraries from their static archives" ON)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(date REQUIRED)  # libhowardhinnant-date-dev: date::date-tz reads the system's tzdb
find_package(ZLIB REQUIRED)  # zlib1g-dev: raw deflate and CRC-32 of the XLSX writer's ZIP

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SIMDJSON REQUIRED simdjson)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)  # libgumbo-dev: the HTML5 parser of ticket text

# dep::NAME from the static archive lib<archive>.a, with the include folders
# and compile flags of the pkg-config target and the extra link items.
function(keplo_static_dep name pc_target archive)
  find_library(KEPLO_${name}_ARCHIVE NAMES lib${archive}.a REQUIRED NO_CACHE)
  add_library(dep::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(dep::${name} PROPERTIES IMPORTED_LOCATION "${KEPLO_${name}_ARCHIVE}")
  if(pc_target)
    get_target_property(inc ${pc_target} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(opts ${pc_target} INTERFACE_COMPILE_OPTIONS)
    if(inc)
      set_target_properties(dep::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${inc}")
    endif()
    if(opts)
      set_target_properties(dep::${name} PROPERTIES INTERFACE_COMPILE_OPTIONS "${opts}")
    endif()
  endif()
  target_link_libraries(dep::${name} INTERFACE ${ARGN})
endfunction()

if(KEPLO_STATIC_DEPS)
  keplo_static_dep(re2 PkgConfig::RE2 re2 Threads::Threads)
  keplo_static_dep(sodium PkgConfig::SODIUM sodium Threads::Threads)
  keplo_static_dep(utf8proc PkgConfig::UTF8PROC utf8proc)
  keplo_static_dep(sqlite SQLite::SQLite3 sqlite3 m Threads::Threads ${CMAKE_DL_LIBS})
  keplo_static_dep(vterm PkgConfig::VTERM vterm)
  # Boost.URL (libboost-url1.81-dev), the one compiled Boost library in use.
  keplo_static_dep(boost_url "" boost_url Boost::headers)
  keplo_static_dep(gumbo PkgConfig::GUMBO gumbo)
  keplo_static_dep(zlib ZLIB::ZLIB z)
else()
  add_library(dep::re2 ALIAS PkgConfig::RE2)
  add_library(dep::sodium ALIAS PkgConfig::SODIUM)
  add_library(dep::utf8proc ALIAS PkgConfig::UTF8PROC)
  add_library(dep::sqlite ALIAS SQLite::SQLite3)
  add_library(dep::vterm ALIAS PkgConfig::VTERM)
  find_library(KEPLO_boost_url_SO NAMES boost_url REQUIRED NO_CACHE)
  add_library(dep::boost_url UNKNOWN IMPORTED GLOBAL)
  set_target_properties(dep::boost_url PROPERTIES IMPORTED_LOCATION "${KEPLO_boost_url_SO}")
  target_link_libraries(dep::boost_url INTERFACE Boost::headers)
  add_library(dep::gumbo ALIAS PkgConfig::GUMBO)
  add_library(dep::zlib ALIAS ZLIB::ZLIB)
endif()
add_library(dep::boost INTERFACE IMPORTED)
target_link_libraries(dep::boost INTERFACE Boost::headers)
# fmt is used from its headers only, so it adds no library to load.
add_library(dep::fmt ALIAS fmt::fmt-header-only)

# Loaded on the first call into them (KeploLazyLib.cmake): simdjson, which
# Debian ships only as a shared library, and OpenSSL's libcrypto, whose static
# form brings some 20,000 relocations (its algorithm tables) to every start of
# the program while the helper modes seldom hash anything; the libraries that
# will reach TLS (libcurl) load the same shared copy.
include(KeploLazyLib)
find_library(KEPLO_SIMDJSON_SO NAMES simdjson REQUIRED NO_CACHE HINTS ${SIMDJSON_LIBRARY_DIRS})
keplo_lazy_library(simdjson "${KEPLO_SIMDJSON_SO}")
add_library(dep::simdjson INTERFACE IMPORTED)
target_include_directories(dep::simdjson INTERFACE ${SIMDJSON_INCLUDE_DIRS})
target_compile_options(dep::simdjson INTERFACE ${SIMDJSON_CFLAGS_OTHER})
target_link_libraries(dep::simdjson INTERFACE keplo_lazy_simdjson)

get_filename_component(crypto_so "${OPENSSL_CRYPTO_LIBRARY}" REALPATH)
keplo_lazy_library(crypto "${crypto_so}")
add_library(dep::crypto INTERFACE IMPORTED)
target_include_directories(dep::crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(dep::crypto INTERFACE keplo_lazy_crypto)
# libm the same way: glibc's static libm needs the loader's private CPU table,
# and as a shared library it is one more file mapped and relocated (with its
# indirect functions resolved) at every start, while the helper modes compute
# no mathematics. keplo_program_link (KeploLink.cmake) links it.
find_library(KEPLO_LIBM_SO NAMES libm.so.6 REQUIRED NO_CACHE)
keplo_lazy_library(m "${KEPLO_LIBM_SO}" SYMBOL_TYPES "TWi")
# date/tz (time-zone rules from the system's zoneinfo) comes only as a shared
# library; the helper modes link the Claude adapter that uses it, so it is
# loaded on its first call as well.
find_library(KEPLO_DATE_TZ_SO NAMES date-tz REQUIRED NO_CACHE)
keplo_lazy_library(date_tz "${KEPLO_DATE_TZ_SO}")
add_library(dep::date_tz INTERFACE IMPORTED)
target_compile_definitions(dep::date_tz INTERFACE USE_OS_TZDB=1)
target_link_libraries(dep::date_tz INTERFACE date::date Threads::Threads keplo_lazy_date_tz)

# libcurl (the OpenSSL flavour) carries the trackers' HTTP traffic. It is
# loaded on its first call, like libcrypto, which it then shares: the helper
# modes never reach a tracker.
pkg_check_modules(CURL REQUIRED libcurl)
find_library(KEPLO_CURL_SO NAMES libcurl.so.4 curl REQUIRED NO_CACHE HINTS ${CURL_LIBRARY_DIRS})
get_filename_component(curl_so "${KEPLO_CURL_SO}" REALPATH)
keplo_lazy_library(curl "${curl_so}")
add_library(dep::curl INTERFACE IMPORTED)
target_include_directories(dep::curl INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(dep::curl INTERFACE keplo_lazy_curl)

# libarchive (libarchive-dev) reads the tar, zip and gzip downloads of the
# language servers. Loaded on its first call like libcurl: only an install
# reaches it.
pkg_check_modules(LIBARCHIVE REQUIRED libarchive)
find_library(KEPLO_LIBARCHIVE_SO NAMES libarchive.so.13 archive REQUIRED NO_CACHE HINTS ${LIBARCHIVE_LIBRARY_DIRS})
get_filename_component(libarchive_so "${KEPLO_LIBARCHIVE_SO}" REALPATH)
keplo_lazy_library(archive "${libarchive_so}")
add_library(dep::archive INTERFACE IMPORTED)
target_include_directories(dep::archive INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
target_link_libraries(dep::archive INTERFACE keplo_lazy_archive)

# libpq, the PostgreSQL client, is loaded on its first call like libcurl: only
# an open database connection reaches it. The PostgreSQL adapter also reads
# the server certificate libpq's TLS session received (to check a trusted
# pin), so libssl is loaded the same way; libpq itself brings the same shared
# copy.
pkg_check_modules(PQ REQUIRED libpq)
find_library(KEPLO_PQ_SO NAMES libpq.so.5 pq REQUIRED NO_CACHE HINTS ${PQ_LIBRARY_DIRS})
get_filename_component(pq_so "${KEPLO_PQ_SO}" REALPATH)
keplo_lazy_library(pq "${pq_so}")
add_library(dep::pq INTERFACE IMPORTED)
target_include_directories(dep::pq INTERFACE ${PQ_INCLUDE_DIRS})
target_link_libraries(dep::pq INTERFACE keplo_lazy_pq)
get_filename_component(ssl_so "${OPENSSL_SSL_LIBRARY}" REALPATH)
keplo_lazy_library(ssl "${ssl_so}")
add_library(dep::ssl INTERFACE IMPORTED)
target_include_directories(dep::ssl INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(dep::ssl INTERFACE keplo_lazy_ssl dep::crypto)

# libssh, the SSH client of database tunnels, is loaded on its first call
# like libpq: only a connection through an SSH tunnel reaches it.
pkg_check_modules(LIBSSH REQUIRED libssh)
find_library(KEPLO_LIBSSH_SO NAMES libssh.so.4 ssh REQUIRED NO_CACHE HINTS ${LIBSSH_LIBRARY_DIRS})
get_filename_component(libssh_so "${KEPLO_LIBSSH_SO}" REALPATH)
keplo_lazy_library(libssh "${libssh_so}")
add_library(dep::libssh INTERFACE IMPORTED)
target_include_directories(dep::libssh INTERFACE ${LIBSSH_INCLUDE_DIRS})
target_link_libraries(dep::libssh INTERFACE keplo_lazy_libssh)
