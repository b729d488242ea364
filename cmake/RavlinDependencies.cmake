# Every third-party library comes from Debian packages (see scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Every source is compiled with -pthread (some packages' flags bring it to
# some sources already), so that all see the same _REENTRANT: the
# precompiled headers serve only sources with the macros they were made with.
add_compile_options(-pthread)
add_link_options(-pthread)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
# Boost.Beast and Boost.Asio (headers only) serve the program's HTTP servers.
find_package(Boost 1.81 REQUIRED CONFIG)

pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

if(RAVLIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(RAVLIN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Archives the shipped programs link in place of a shared library (see
# ravlin_link_modules in RavlinModules.cmake). Each shared library a program
# loads costs its start-up the mapping of the file and a symbol lookup, in
# every library loaded before it, for each of its own relocations: a third of
# the desktop application's start went on these few. Only libraries that no
# other shared library of ours needs are replaced, so that no code is there
# twice (OpenSSL, zlib and libcurl's many dependencies stay shared). The lists
# are what each Debian archive's code uses; where the system has no archive,
# the shared library stays. Test programs keep the shared libraries.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # ravlin_static_archive(<name> <archive> [<libraries its code uses>...]):
  # the target ravlin_static::<name> when lib<archive>.a and every
  # ravlin_static:: target in the list exist.
  function(ravlin_static_archive name archive)
    foreach(dep IN LISTS ARGN)
      if(dep MATCHES "^ravlin_static::" AND NOT TARGET ${dep})
        return()
      endif()
    endforeach()
    find_library(RAVLIN_ARCHIVE_${name} NAMES lib${archive}.a)
    if(NOT RAVLIN_ARCHIVE_${name})
      return()
    endif()
    add_library(ravlin_static::${name} STATIC IMPORTED)
    set_target_properties(ravlin_static::${name} PROPERTIES
      IMPORTED_LOCATION ${RAVLIN_ARCHIVE_${name}}
      INTERFACE_LINK_LIBRARIES "${ARGN}")
  endfunction()

  # A shared library by its file name (Debian installs no development link for
  # libraries that only other libraries use).
  function(ravlin_shared_library var)
    find_library(${var} NAMES ${ARGN})
  endfunction()

  # ravlin_link_archive_for(<target> <name>): the shipped programs link
  # ravlin_static::<name> where `target` is named, when it exists.
  function(ravlin_link_archive_for target name)
    if(TARGET ravlin_static::${name})
      set_property(TARGET ${target} PROPERTY RAVLIN_STATIC_ARCHIVE ravlin_static::${name})
    endif()
  endfunction()

  ravlin_shared_library(RAVLIN_GSSAPI_LIBRARY libgssapi_krb5.so.2 gssapi_krb5)
  ravlin_shared_library(RAVLIN_SSH2_LIBRARY libssh2.so.1 ssh2)
  ravlin_shared_library(RAVLIN_ACL_LIBRARY libacl.so.1 acl)
  ravlin_shared_library(RAVLIN_ZSTD_LIBRARY libzstd.so.1 zstd)
  ravlin_shared_library(RAVLIN_LZ4_LIBRARY liblz4.so.1 lz4)
  ravlin_shared_library(RAVLIN_NETTLE_LIBRARY libnettle.so.8 nettle)
  ravlin_shared_library(RAVLIN_LZMA_LIBRARY liblzma.so.5 lzma)
  ravlin_shared_library(RAVLIN_BZ2_LIBRARY libbz2.so.1.0 bz2)

  ravlin_static_archive(sqlite3 sqlite3 m dl Threads::Threads)
  ravlin_static_archive(protobuf protobuf ZLIB::ZLIB Threads::Threads)
  ravlin_static_archive(re2 re2 Threads::Threads)
  ravlin_static_archive(yaml-cpp yaml-cpp)
  ravlin_static_archive(sodium sodium Threads::Threads)
  ravlin_static_archive(png png16 ZLIB::ZLIB m)
  ravlin_static_archive(pcre2 pcre2-8)
  ravlin_static_archive(mbedcrypto mbedcrypto)
  ravlin_static_archive(mbedx509 mbedx509 ravlin_static::mbedcrypto)
  ravlin_static_archive(mbedtls mbedtls ravlin_static::mbedx509 ravlin_static::mbedcrypto)
  ravlin_static_archive(http_parser http_parser)
  if(RAVLIN_GSSAPI_LIBRARY AND RAVLIN_SSH2_LIBRARY)
    ravlin_static_archive(git2 git2 ravlin_static::mbedtls ravlin_static::http_parser ravlin_static::pcre2
      ${RAVLIN_SSH2_LIBRARY} ${RAVLIN_GSSAPI_LIBRARY} ZLIB::ZLIB rt)
  endif()
  # The compression libraries libarchive uses are other libraries' too.
  if(RAVLIN_ACL_LIBRARY AND RAVLIN_ZSTD_LIBRARY AND RAVLIN_LZ4_LIBRARY AND RAVLIN_NETTLE_LIBRARY AND
     RAVLIN_LZMA_LIBRARY AND RAVLIN_BZ2_LIBRARY)
    ravlin_static_archive(archive archive ${RAVLIN_LZMA_LIBRARY} ${RAVLIN_BZ2_LIBRARY} ${RAVLIN_NETTLE_LIBRARY}
      ${RAVLIN_ACL_LIBRARY} ${RAVLIN_ZSTD_LIBRARY} ${RAVLIN_LZ4_LIBRARY} PkgConfig::LIBXML2 ZLIB::ZLIB)
  endif()

  ravlin_link_archive_for(SQLite::SQLite3 sqlite3)
  ravlin_link_archive_for(protobuf::libprotobuf protobuf)
  ravlin_link_archive_for(PkgConfig::RE2 re2)
  ravlin_link_archive_for(PkgConfig::YAMLCPP yaml-cpp)
  ravlin_link_archive_for(PkgConfig::SODIUM sodium)
  ravlin_link_archive_for(PkgConfig::LIBPNG png)
  ravlin_link_archive_for(PkgConfig::PCRE2 pcre2)
  ravlin_link_archive_for(PkgConfig::LIBGIT2 git2)
  ravlin_link_archive_for(PkgConfig::LIBARCHIVE archive)
endif()
