/*
 * Converts names between spellings, words a list of choices, loosens integer types to plain
 * numbers and renders source positions. The functions are independent of each other and keep no
 * state.
 */
#include "wire/codec.hpp"

#include <cctype>

#include "wire/record.hpp"

namespace ravlin::wire {

namespace detail {

std::string snake_case(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      // Every capital starts a word, even within a run of them: "maxTokens" gives "max_tokens",
      // "userID" gives "user_i_d".
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == '-') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::string upper_camel_case(std::string_view wire) {
  std::string out;
  bool start = true;
  for (char c : wire) {
    if (c == '_' || c == '-') {
      start = true;
      continue;
    }
    // Only the first character of a word changes; capitals further in stay: "read-only_file" gives
    // "ReadOnlyFile".
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

DataType as_plain_number(DataType type) {
  if (type.kind == DataType::Kind::Integer) return DataType::of(DataType::Kind::Number);
  // Inner types are converted at every depth, so integers nested in another type become numbers
  // too.
  for (auto& inner : type.inner) inner = as_plain_number(std::move(inner));
  return type;
}

std::string location_text(const std::source_location& loc) {
  // The last "/src/" counts: "/a/src/b/src/wire/codec.cpp" gives "wire/codec.cpp". A path without
  // one stays whole.
  std::string_view file = loc.file_name();
  // Paths relative to the source root, so that descriptions do not depend
  // on where the tree was checked out.
  if (const auto src = file.rfind("/src/"); src != std::string_view::npos) file.remove_prefix(src + 5);
  return fmt::format("{}:{}:{}", file, loc.line(), loc.column());
}

}  // namespace detail
}  // namespace ravlin::wire
