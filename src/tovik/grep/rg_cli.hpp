#pragma once
// The command line of the in-process search command `rg`: the option table,
// the parsed record RgCli (one field per option, in declaration order) and
// the run settings RgRunOptions derived from it once per invocation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovik/grep/args.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep::rg {

enum class RgEngine { Default, Pcre2, Auto };

inline constexpr const char* kRgVersion = "15.1.0";
inline constexpr const char* kRgAbout =
    "rg recursively searches the current directory for lines matching a regex pattern.";

// The parsed command line. Text fields hold UTF-8; byte-string fields (paths,
// the replacement) hold the argument bytes as given. Size-typed options are
// 64-bit here, the machine word on every platform this runs on.
struct RgCli {
  std::vector<std::string> patterns;
  std::vector<std::string> pattern_files;
  bool search_zip = false;
  bool no_search_zip = false;
  std::optional<RgEngine> engine;
  bool pcre2 = false;
  bool no_pcre2 = false;
  std::optional<std::string> encoding;
  bool no_encoding = false;
  bool crlf = false;
  bool no_crlf = false;
  bool no_unicode = false;
  bool unicode = false;
  bool fixed_strings = false;
  bool no_fixed_strings = false;
  bool ignore_case = false;
  bool case_sensitive = false;
  bool smart_case = false;
  bool invert_match = false;
  bool word_regexp = false;
  bool line_regexp = false;
  std::optional<std::uint64_t> max_count;
  bool multiline = false;
  bool multiline_dotall = false;
  bool text = false;
  bool binary = false;
  std::uint8_t unrestricted = 0;
  bool follow = false;
  bool no_follow = false;
  bool glob_case_insensitive = false;
  bool no_glob_case_insensitive = false;
  std::vector<std::string> globs;
  std::vector<std::string> iglobs;
  bool hidden = false;
  bool no_hidden = false;
  bool no_ignore = false;
  bool ignore = false;
  std::vector<std::string> ignore_files;
  bool no_ignore_dot = false;
  bool ignore_dot = false;
  bool no_ignore_exclude = false;
  bool ignore_exclude = false;
  bool no_ignore_global = false;
  bool ignore_global = false;
  bool no_ignore_parent = false;
  bool ignore_parent = false;
  bool no_ignore_vcs = false;
  bool ignore_vcs = false;
  bool no_require_git = false;
  bool require_git = false;
  bool one_file_system = false;
  bool no_one_file_system = false;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::string> max_filesize;
  std::vector<std::string> types;
  std::vector<std::string> type_nots;
  std::vector<std::string> type_adds;
  std::vector<std::string> type_clears;
  std::optional<std::uint64_t> after_context;
  std::optional<std::uint64_t> before_context;
  std::optional<std::uint64_t> context;
  bool line_number = false;
  bool no_line_number = false;
  bool column = false;
  bool byte_offset = false;
  bool no_byte_offset = false;
  bool with_filename = false;
  bool no_filename = false;
  bool files_with_matches = false;
  bool files_without_match = false;
  bool count = false;
  bool count_matches = false;
  bool only_matching = false;
  std::optional<std::string> replacement;
  bool json = false;
  bool no_json = false;
  bool quiet = false;
  bool vimgrep = false;
  bool null = false;
  bool null_data = false;
  bool line_buffered = false;
  bool no_line_buffered = false;
  bool files = false;
  bool type_list = false;
  bool no_messages = false;
  bool messages = false;
  std::optional<std::string> sort;
  std::optional<std::string> sortr;
  bool sort_files = false;
  bool no_sort_files = false;
  bool passthru = false;
  bool trim = false;
  bool no_trim = false;
  std::optional<std::uint64_t> max_columns;
  bool max_columns_preview = false;
  bool no_max_columns_preview = false;
  std::optional<std::string> _color;
  std::vector<std::string> _colors;
  bool _heading = false;
  bool _no_heading = false;
  bool _pretty = false;
  bool _stats = false;
  bool _no_stats = false;
  std::vector<std::string> args;

  bool operator==(const RgCli&) const = default;

  // Adds the group "RgCli", the 104 options in declaration order, the about
  // and version texts to the command.
  static args::Command& augment_args(args::Command& cmd);
  // Moves every value out of a parse made with augment_args's option set.
  static Result<RgCli> from_matches(args::Matches&& matches);
  // Field identifiers in declaration order.
  static std::vector<std::string> field_ids();
};

// Settings derived from RgCli right after parsing; read-only afterwards.
struct RgRunOptions {
  std::optional<std::uint64_t> max_columns;
  std::optional<std::string> replacement;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  bool line_number = false;
  bool column = false;
  bool byte_offset = false;
  bool count_matches = false;
  bool count = false;
  bool files_with_matches = false;
  bool files_without_match = false;
  bool only_matching = false;
  bool quiet = false;
  bool vimgrep = false;
  bool passthru = false;
  bool trim = false;
  bool max_columns_preview = false;
  bool null = false;
  bool suppress_messages = false;
  bool json = false;

  static RgRunOptions derive(const RgCli& cli);
};

// The command "rg" with its option set.
args::Command rg_command();

}  // namespace ravlin::tovik::grep::rg
