/*
 * Turns the argument list of a root re-run into one activation, and builds the shell line that
 * starts such a re-run. The entry point drops the first two arguments and passes on the rest to be
 * parsed in pairs; the path and the effective user are checked before anything on the system is
 * changed. The activation command's output is passed on once it has ended, and maintenance follows
 * only on success. Errors travel up as a Result and become exit status 1 at the top. The option
 * names are written at one end and parsed at the other, so both must change together.
 */
#include "privileged_helper/root_activation.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/processes.hpp"
#include "privileged_helper/protocol.hpp"
#include "utils/text.hpp"

namespace ravlin::privileged_helper::root_activation {

namespace {

// What the mode says is all the prompt's caller gets; nothing is left to
// tell about a write that fails.
void write_fd(int fd, std::string_view text) { (void)os::write_all(fd, text); }

void warning_line(int fd, std::string_view warning) { write_fd(fd, fmt::format("ravlin: warning: {}\n", warning)); }

Result<std::uint32_t> parse_uid(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  std::string reason;
  // Empty text is tested first because from_chars reports it as invalid too. "4294967296" is one
  // above the largest 32-bit value and gives result_out_of_range; "501x" parses as 501 but leaves
  // ptr at the x, so the comparison with end refuses it.
  if (text.empty()) reason = "cannot parse integer from empty string";
  else if (ec == std::errc::result_out_of_range) reason = "number too large to fit in target type";
  else if (ec != std::errc() || ptr != end) reason = "invalid digit found in string";
  if (!reason.empty()) return fail(Error(reason).add_context("--uid must be an integer"));
  return value;
}

Result<RootActivationArgs> parse(std::span<const std::string> options) {
  std::optional<std::uint32_t> uid;
  std::optional<std::string> activate;
  std::optional<std::string> ssh_auth_sock;
  // Names sit at even indexes and values at odd ones. A repeated option replaces the earlier
  // value.
  for (std::size_t i = 0; i < options.size(); i += 2) {
    const std::string& option = options[i];
    // With an odd count the last name has no partner, and reading options[i + 1] would run past
    // the span.
    if (i + 1 >= options.size()) return fail("missing value for {}", option);
    const std::string& value = options[i + 1];
    if (option == "--uid") uid = TRY(parse_uid(value));
    else if (option == "--activate") activate = value;
    else if (option == "--ssh-auth-sock") ssh_auth_sock = value;
    else return fail("unknown root-activation argument: {}", option);
  }
  if (!uid) return fail("--uid is required");
  if (*uid == 0) return fail("root activation must target a non-root user");
  if (!activate) return fail("--activate is required");
  return RootActivationArgs{*activate, ssh_auth_sock, *uid};
}

Result<int> activate(std::span<const std::string> options, const Options& config) {
  const RootActivationArgs args = TRY(parse(options));
  // The path as given is checked before the root test, so a bad path is reported whoever runs
  // this.
  TRY_VOID(protocol::validate_canonical_activate_path(args.activate_path, config.paths.store));
  if (os::effective_user_id() != 0)
    return fail("root-activation mode must run as root (it is only ever invoked via the admin prompt)");
  // As root, run only what the path leads to once its links are resolved:
  // an item of the store that is itself a link cannot lead elsewhere.
  const std::string script = TRY(protocol::resolve_activate_path(args.activate_path, config.paths.store)).string();

  std::optional<std::string> sudoers_warning;
  std::error_code ec;
  // remove returns false without an error when the file is not there, so ec is tested as well. A
  // failed removal does not stop the activation: the warning goes to standard error now and is
  // kept to be repeated on standard output after a success.
  if (!std::filesystem::remove(config.legacy_sudoers, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    sudoers_warning = fmt::format("SECURITY: failed to remove legacy sudoers rule {}: {}",
                                  config.legacy_sudoers.string(), os_error_text(ec.value()));
    warning_line(os::kStandardError, *sudoers_warning);
  }

  const auto account = TRY(helper_runtime::user_account(args.uid));
  const auto outcome = TRY(helper_runtime::run_activation_command(
      helper_runtime::activation_command(args.uid, account, script, args.ssh_auth_sock, config.paths)));
  // A failed activation ends here: its output goes to standard error and no maintenance is done.
  if (!outcome.success()) {
    write_fd(os::kStandardError, outcome.output);
    return outcome.exit_code();
  }
  write_fd(os::kStandardOutput, outcome.output);
  // Ends an unfinished last line, so that a warning after it starts on a line of its own.
  if (!outcome.output.empty() && !outcome.output.ends_with('\n')) write_fd(os::kStandardOutput, "\n");
  if (sudoers_warning) warning_line(os::kStandardOutput, *sudoers_warning);
  for (const auto& warning : helper_runtime::post_activation_maintenance(script, config.paths))
    warning_line(os::kStandardOutput, warning);
  return outcome.exit_code();
}

// One argument for the shell: single-quoted, each quote inside closed,
// escaped and reopened.
std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (const char c : arg) {
    // The argument it's becomes 'it'\''s', which the shell joins back into one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

int run(std::span<const std::string> args, const Options& options) {
  // subspan(2) is undefined on a shorter span. An empty rest then fails in parse with "--uid is
  // required".
  const auto rest = args.size() >= 2 ? args.subspan(2) : std::span<const std::string>{};
  auto status = activate(rest, options);
  if (!status) {
    write_fd(os::kStandardError, fmt::format("ravlin root activation failed: {}\n", status.error()));
    return 1;
  }
  return *status;
}

std::string shell_command(std::string_view executable, const RootActivationArgs& args) {
  std::vector<std::string> argv = {std::string(executable),  std::string(kModeArg), "--uid",
                                   std::to_string(args.uid), "--activate",          args.activate_path};
  // An empty socket path is treated like a missing one, so the re-run sees no such option.
  if (args.ssh_auth_sock && !args.ssh_auth_sock->empty()) {
    argv.emplace_back("--ssh-auth-sock");
    argv.push_back(*args.ssh_auth_sock);
  }
  // With exec the shell is replaced by the re-run, whose exit status therefore reaches the shell's
  // caller directly.
  std::string out = "exec";
  for (const auto& a : argv) out += " " + shell_quote(a);
  return out;
}

}  // namespace ravlin::privileged_helper::root_activation
