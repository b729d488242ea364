/*
 * Defines the texts and keys for launchd jobs, which go to the front end and return from it when
 * the user picks some to adopt.
 */
#include "shared_types/launchd.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::EnumInfo<LaunchdItemType>& wire_info(wire::Tag<LaunchdItemType>) {
  using T = LaunchdItemType;
  // The texts repeat the enumerator names letter for letter, capitals included. They are read back
  // too, so renaming an enumerator must leave its text alone.
  static const auto info = wire::enumeration<T>(
      "LaunchdItemType", "",
      {{T::LaunchAgent, "LaunchAgent"}, {T::LaunchDaemon, "LaunchDaemon"}, {T::LaunchdUserAgent, "LaunchdUserAgent"}});
  return info;
}

const wire::RecordInfo<LaunchdItem>& wire_info(wire::Tag<LaunchdItem>) {
  using L = LaunchdItem;
  // `environment_variables` is a sorted map, so variables come in order of name, not in the order
  // they were found, and a name occurs once.
  static const auto info = wire::record<L>(
      "LaunchdItem", "",
      {
          field<&L::label>("label", "launchd Label"),
          field<&L::scope>("scope"),
          field<&L::name>("name", "Suggested Nix attribute name.\ne.g. \"redis\""),
          field<&L::program_arguments>("programArguments", "Command and arguments to execute."),
          field<&L::run_at_load>("runAtLoad", "Launch when loaded."),
          field<&L::keep_alive>("keepAlive", "Keep the service running."),
          field<&L::environment_variables>("environmentVariables", "Environment variables."),
          field<&L::standard_out_path>("standardOutPath", "Log file locations."),
          field<&L::standard_error_path>("standardErrorPath"),
          field<&L::working_directory>("workingDirectory", "Working directory, if specified."),
      });
  return info;
}

}  // namespace ravlin::shared_types
