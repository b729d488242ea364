#pragma once
// The placeholders of starter configurations (host name, platform, user
// name) and their replacement in the contents of ".nix" files. (The
// namespace is "templates": "template" is a C++ keyword.)

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::bootstrap::templates {

inline constexpr std::string_view kHostnamePlaceholder = "HOSTNAME_PLACEHOLDER";
// Stands for the host name in entry names only.
inline constexpr std::string_view kHostnameBracesPlaceholder = "{{hostname}}";
inline constexpr std::string_view kPlatformPlaceholder = "PLATFORM_PLACEHOLDER";
inline constexpr std::string_view kUsernamePlaceholder = "USERNAME_PLACEHOLDER";

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The three content placeholders replaced, in the order host name, platform,
// user name.
std::string apply_template_placeholders_to_string(std::string_view text, std::string_view host,
                                                  std::string_view platform, std::string_view user);

// The four name placeholders replaced, in the order "{{hostname}}", host
// name, platform, user name.
std::string apply_template_placeholders_to_name(std::string_view name, std::string_view host, std::string_view platform,
                                                std::string_view user);

// Replaces the content placeholders in every regular ".nix" file below the
// directory (symbolic links not followed). Entry names stay as they are.
Result<void> apply_template_placeholders_in_dir(const std::filesystem::path& dir, std::string_view host,
                                                std::string_view platform, std::string_view user);

}  // namespace ravlin::bootstrap::templates
