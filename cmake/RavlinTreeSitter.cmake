# The tree-sitter runtime and the grammars of the code outline, compiled from
# the npm packages pinned in package-lock.json (scripts/setup runs `npm ci`).
#
#   ravlin_tree_sitter  the 0.25 runtime (one translation unit, lib.c)
#   ravlin_grammars     every grammar's parser.c and external scanner
#
# The grammar sources are several hundred megabytes of generated tables. They
# are built without debug information (it only bloats the objects) and with
# -O2, as a tree-sitter parser is usually built: at -O1 they parse 10-35%
# slower, which the code outline pays on every large file. Over all grammars
# -O2 costs about a fifth more compile time than -O1 (see the measurements
# with the change that set it; a few CPU minutes on a fresh clone, well
# inside CI's budget). ccache (see the top-level CMakeLists.txt) keeps
# rebuilds cheap.

set(RAVLIN_NODE_MODULES "${PROJECT_SOURCE_DIR}/node_modules" CACHE PATH
    "Folder holding the npm packages installed by scripts/setup")

set(_ts_root "${RAVLIN_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib")
if(NOT EXISTS "${_ts_root}/src/lib.c")
  message(FATAL_ERROR
    "tree-sitter sources not found under ${RAVLIN_NODE_MODULES}: run scripts/setup "
    "(it installs the npm packages of package-lock.json)")
endif()

add_library(ravlin_tree_sitter ${RAVLIN_LIBRARY_KIND} "${_ts_root}/src/lib.c")
target_include_directories(ravlin_tree_sitter PRIVATE "${_ts_root}/src")
target_include_directories(ravlin_tree_sitter SYSTEM PUBLIC "${_ts_root}/include")
target_compile_definitions(ravlin_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
set_target_properties(ravlin_tree_sitter PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_compile_options(ravlin_tree_sitter PRIVATE -w)

# Grammar source folders below node_modules, one per entry function the
# language table links (src/tovik/ast/language.cpp).
set(RAVLIN_GRAMMAR_DIRS
  @derekstride/tree-sitter-sql/src
  @eagleoutice/tree-sitter-r/src
  @tree-sitter-grammars/tree-sitter-hcl/src
  @tree-sitter-grammars/tree-sitter-lua/src
  @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown/src
  @tree-sitter-grammars/tree-sitter-svelte/src
  @tree-sitter-grammars/tree-sitter-toml/src
  @tree-sitter-grammars/tree-sitter-xml/xml/src
  @tree-sitter-grammars/tree-sitter-yaml/src
  @tree-sitter-grammars/tree-sitter-zig/src
  tree-sitter-bash/src
  tree-sitter-c/src
  tree-sitter-c-sharp/src
  tree-sitter-cpp/src
  tree-sitter-css/src
  tree-sitter-dart/src
  tree-sitter-elisp/src
  tree-sitter-elixir/src
  tree-sitter-go/src
  tree-sitter-haskell/src
  tree-sitter-html/src
  tree-sitter-java/src
  tree-sitter-javascript/src
  tree-sitter-json/src
  tree-sitter-julia/src
  tree-sitter-kotlin/src
  tree-sitter-make/src
  tree-sitter-nix/src
  tree-sitter-objc/src
  tree-sitter-ocaml/grammars/ocaml/src
  tree-sitter-odin/src
  tree-sitter-php/php_only/src
  tree-sitter-powershell/src
  tree-sitter-python/src
  tree-sitter-regex/src
  tree-sitter-ruby/src
  tree-sitter-rust/src
  tree-sitter-scala/src
  tree-sitter-solidity/src
  tree-sitter-starlark/src
  tree-sitter-swift/src
  tree-sitter-tlaplus/src
  tree-sitter-typescript/tsx/src
  tree-sitter-typescript/typescript/src
  tree-sitter-verilog/src
  tree-sitter-vue/src
)

set(_ravlin_grammar_default_options -O2 -g0 -w)
set(RAVLIN_GRAMMAR_OPTIONS ${_ravlin_grammar_default_options} CACHE STRING
    "Compiler options for the generated grammar sources (after the build type's own)")
# A build folder configured while -O1 was the default takes the new default;
# options chosen by hand stay.
if(RAVLIN_GRAMMAR_OPTIONS STREQUAL "-O1;-g0;-w")
  set(RAVLIN_GRAMMAR_OPTIONS ${_ravlin_grammar_default_options} CACHE STRING
      "Compiler options for the generated grammar sources (after the build type's own)" FORCE)
endif()

# Scanners with faults of their own are compiled from a patched copy in the
# build folder; node_modules stays as npm installed it. The patch of grammar
# <package> is cmake/grammar-patches/<package>.patch and applies to
# <package>/src/scanner.c. A patch that no longer applies (the package was
# updated) stops the build: check whether the new version still needs it.
set(RAVLIN_PATCHED_GRAMMARS tree-sitter-kotlin tree-sitter-swift)
find_program(RAVLIN_PATCH_PROGRAM patch REQUIRED)

function(_ravlin_patched_scanner out package original)
  set(patch_file "${PROJECT_SOURCE_DIR}/cmake/grammar-patches/${package}.patch")
  set(dir "${PROJECT_BINARY_DIR}/grammar-patches/${package}")
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(
    OUTPUT "${dir}/scanner.c"
    COMMAND "${RAVLIN_PATCH_PROGRAM}" --batch --silent --reject-file=- -o "${dir}/scanner.c.tmp" "${original}" "${patch_file}"
    COMMAND "${CMAKE_COMMAND}" -E rename "${dir}/scanner.c.tmp" "${dir}/scanner.c"
    DEPENDS "${original}" "${patch_file}"
    COMMENT "Patching ${package}/src/scanner.c"
    VERBATIM)
  set(${out} "${dir}/scanner.c" PARENT_SCOPE)
endfunction()

set(_grammar_sources)
foreach(dir IN LISTS RAVLIN_GRAMMAR_DIRS)
  set(abs "${RAVLIN_NODE_MODULES}/${dir}")
  if(NOT EXISTS "${abs}/parser.c")
    message(FATAL_ERROR "grammar source ${abs}/parser.c missing: run scripts/setup")
  endif()
  set(files "${abs}/parser.c")
  string(REGEX REPLACE "/src$" "" package "${dir}")
  foreach(scanner scanner.c scanner.cc)
    if(EXISTS "${abs}/${scanner}")
      if(scanner STREQUAL "scanner.c" AND package IN_LIST RAVLIN_PATCHED_GRAMMARS)
        _ravlin_patched_scanner(patched "${package}" "${abs}/${scanner}")
        list(APPEND files "${patched}")
      else()
        list(APPEND files "${abs}/${scanner}")
      endif()
    endif()
  endforeach()
  # Each grammar ships its own copy of tree_sitter/parser.h: include only its own.
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES "${abs}")
  list(APPEND _grammar_sources ${files})
endforeach()

# The Vue scanner embeds an old copy of the HTML scanner whose exported
# functions would collide with the HTML grammar's own; rename them there.
set_source_files_properties("${RAVLIN_NODE_MODULES}/tree-sitter-vue/src/scanner.cc" PROPERTIES
  COMPILE_DEFINITIONS
    "tree_sitter_html_external_scanner_create=ravlin_vue_html_scanner_create;tree_sitter_html_external_scanner_destroy=ravlin_vue_html_scanner_destroy;tree_sitter_html_external_scanner_serialize=ravlin_vue_html_scanner_serialize;tree_sitter_html_external_scanner_deserialize=ravlin_vue_html_scanner_deserialize;tree_sitter_html_external_scanner_scan=ravlin_vue_html_scanner_scan")

add_library(ravlin_grammars ${RAVLIN_LIBRARY_KIND} ${_grammar_sources})
set_target_properties(ravlin_grammars PROPERTIES C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 14)
target_compile_options(ravlin_grammars PRIVATE ${RAVLIN_GRAMMAR_OPTIONS})
target_link_libraries(ravlin_grammars PUBLIC ravlin_tree_sitter)
