#pragma once
// Small text and path helpers that the agent and its tools share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::agent_utils {

// Keeps both ends of a long text (utils/text.hpp): the agent and the tools'
// searches share it.
using utils::truncate_error;

// Makes the request safe between the tags of the user turn: "&", "<" and
// ">" become "&amp;", "&lt;" and "&gt;".
std::string escape_user_query(std::string_view text);

// "59s", "1m 0s", "1h 1m 1s"; a negative value counts as 0.
std::string format_duration_secs(std::int64_t seconds);

// The check that a model-given path stays inside the directory it is
// relative to (utils/lexical_path.hpp): the agent's tools and the file scoping below
// them share it.
using utils::normalize_relative_path;

}  // namespace ravlin::evolve::agent_utils
