/*
 * Records a failed model call twice: in full in a private text file and in brief as a diagnostic
 * event. log_api_error() makes the folder, opens the file, writes the text from file_text() and
 * then calls send_event(). Both outputs sort the error the same way, into HTTP errors, rejected
 * streaming and the rest, so a new error kind has to be considered in both. Texts bound for the
 * file pass through the secret scanner first. build_preview() stands apart and uses none of this.
 */
#include "evolve/agent/api_error_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "logging/event.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "secrets/secret_scanner.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::agent::api_error_log {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "ravlin::evolve";

using ai::messages::Message;
using ai::providers::ProviderError;
using secrets::secret_scanner::SecretScanner;

// The character takes three bytes in UTF-8, so it is appended as a string and not through a char
// fill. The line is 63 * 3 + 1 = 190 bytes long.
std::string rule_line() {
  std::string line;
  for (int i = 0; i < 63; ++i) line += "═";
  line += '\n';
  return line;
}

// The error's text with its causes, as the file shows it for other errors.
std::string other_error_text(const Error& error) { return fmt::format("{}", error); }

// A copy of the message whose texts (content and call arguments) carry no
// secret the scanner knows.
Message redacted(const Message& message, const SecretScanner& scanner) {
  // redact_string returns the cleaned text as the first part of its result; the rest is not needed
  // here.
  auto clean = [&](const std::string& text) { return scanner.redact_string(text).first; };
  if (const auto* system = message.get_if<Message::System>()) return Message::system(clean(system->content));
  if (const auto* user = message.get_if<Message::User>()) return Message::user(clean(user->content));
  if (const auto* tool = message.get_if<Message::Tool>())
    return Message::tool(tool->tool_call_id, clean(tool->content));
  // Assistant must be the one kind left at this point: std::get throws if the message holds
  // something else, so a new message kind needs its own branch above.
  const auto& assistant = std::get<Message::Assistant>(message.value);
  // Starts from a full copy and overwrites only the texts, so the other members of the message
  // stay as they were.
  Message::Assistant copy = assistant;
  if (copy.content) copy.content = clean(*copy.content);
  if (copy.tool_calls) {
    for (ai::messages::ToolCall& call : *copy.tool_calls) call.arguments = clean(call.arguments);
  }
  return Message{std::move(copy)};
}

// The message as JSON in its log form ("role" first), indented by two
// spaces per level.
std::string pretty_message(const Message& message) { return wire::indented(wire::to_text(message)); }

// Builds the complete text in memory before anything is written. A text added here must go through
// clean or redacted(), since the caller writes the result as it is.
std::string file_text(const FailedRequest& failed, std::chrono::system_clock::time_point now,
                      const SecretScanner& scanner) {
  auto clean = [&](std::string_view text) { return scanner.redact_string(text).first; };
  const std::string rule = rule_line();
  std::string text = rule;
  text += fmt::format("API ERROR LOG - {}\n", utils::rfc3339_utc(now));
  text += rule;
  if (const auto* http = failed.error.payload<ProviderError::Http>()) {
    // The length is that of the body as received, before redaction, so it can differ from the text
    // printed below and matches error_length in the event.
    text += fmt::format("HTTP Error: status={} len={}\n", http->status, http->message.size());
    text += "\nResponse body:\n";
    text += clean(http->message);
    text += '\n';
  } else if (const auto* rejected = failed.error.payload<ProviderError::StreamingUnsupported>()) {
    text += fmt::format("Streaming rejected by endpoint: {}\n", clean(rejected->message));
  } else {
    text += fmt::format("Error: {}\n", clean(other_error_text(failed.error)));
  }
  text += fmt::format("Iteration: {}\n", failed.iteration);
  text += fmt::format("Original Prompt: {}\n", clean(failed.request));
  text += '\n';
  text += rule;
  text += fmt::format("MESSAGES ({} total):\n", failed.messages.size());
  text += rule;
  for (std::size_t i = 0; i < failed.messages.size(); ++i) {
    // Messages are numbered from 1 in the file, while the vector counts from 0.
    text += fmt::format("\n--- Message {} ---\n", i + 1);
    text += pretty_message(redacted(failed.messages[i], scanner));
    text += '\n';
  }
  text += '\n';
  text += rule;
  text += "END OF ERROR LOG\n";
  text += rule;
  return text;
}

// Each member stays empty when the text does not give it, and send_event() then leaves the
// matching field out.
struct ErrorDetails {
  std::optional<std::uint16_t> status;
  std::optional<std::string> code;
  std::optional<std::string> type;
};

// What an error text tells of its status, code and type: the top-level
// members of a JSON document, or a status number written after "status".
ErrorDetails details_of(std::string_view text) {
  ErrorDetails details;
  // Any text that parses as JSON is settled here. If it is not an object, or has no fitting
  // members, the details stay empty and the pattern below is not tried. For
  // {"status":429,"code":"busy"} the result is status 429 and code "busy"; a status written as the
  // string "429" is passed over.
  if (auto document = wire::parse(text)) {
    if (document->is_object()) {
      auto status = document->find("status");
      // A non-negative whole number is read as unsigned; kept to 16 bits.
      if (status != document->end() && status->is_number_unsigned()) {
        details.status = static_cast<std::uint16_t>(status->get<std::uint64_t>());
      }
      auto code = document->find("code");
      if (code != document->end() && code->is_string()) details.code = code->get<std::string>();
      auto type = document->find("type");
      if (type != document->end() && type->is_string()) details.type = type->get<std::string>();
    }
    return details;
  }
  // Finds "status: 503", "status_code=503" and "statusCode 503" in any letter case. The closing
  // word boundary refuses longer numbers such as 5031. The pattern is compiled once and reused.
  static const RE2 pattern(R"((?i)\bstatus(?:Code|_code|:)?\s*[:=]?\s*(\d{3})\b)");
  std::string digits;
  // The pattern guarantees exactly three digits, so stoi cannot fail and the value fits in 16
  // bits.
  if (RE2::PartialMatch(text, pattern, &digits)) details.status = static_cast<std::uint16_t>(std::stoi(digits));
  return details;
}

// Message bodies are not sent: the event carries a short hash, by which equal errors can be
// matched. Keep new fields to the same rule, because the text here has not passed the scanner.
void send_event(const FailedRequest& failed) {
  using logging::EventField;
  const auto count = static_cast<std::uint64_t>(failed.messages.size());
  if (const auto* http = failed.error.payload<ProviderError::Http>()) {
    const std::string hash = utils::short_hash(http->message);
    logging::event(logging::Level::Error, kTarget, "AI API HTTP error (redacted)",
                   {EventField{"provider", failed.provider}, EventField{"model", failed.model},
                    EventField{"iteration", failed.iteration}, EventField{"messages_count", count},
                    EventField{"response_status", std::uint64_t{http->status}},
                    EventField{"error_length", static_cast<std::uint64_t>(http->message.size())},
                    EventField{"error_hash", std::string_view(hash)}});
    return;
  }
  if (const auto* rejected = failed.error.payload<ProviderError::StreamingUnsupported>()) {
    const std::string hash = utils::short_hash(rejected->message);
    logging::event(logging::Level::Error, kTarget, "AI provider rejected the streaming request (redacted)",
                   {EventField{"provider", failed.provider}, EventField{"model", failed.model},
                    EventField{"iteration", failed.iteration}, EventField{"messages_count", count},
                    EventField{"error_hash", std::string_view(hash)}});
    return;
  }
  const std::string text = other_error_text(failed.error);
  const ErrorDetails details = details_of(text);
  // The hash and the details must outlive the event call, as the fields added below only view
  // their characters.
  const std::string hash = utils::short_hash(text);
  std::vector<EventField> fields{EventField{"provider", failed.provider}, EventField{"model", failed.model},
                                 EventField{"iteration", failed.iteration}, EventField{"messages_count", count}};
  if (details.status) fields.push_back(EventField{"response_status", std::uint64_t{*details.status}});
  if (details.code) fields.push_back(EventField{"error_code", std::string_view(*details.code)});
  if (details.type) fields.push_back(EventField{"error_type", std::string_view(*details.type)});
  fields.push_back(EventField{"error_length", static_cast<std::uint64_t>(text.size())});
  fields.push_back(EventField{"error_hash", std::string_view(hash)});
  logging::event(logging::Level::Error, kTarget, "AI API error (redacted)", fields);
}

}  // namespace

fs::path log_dir(const ai::log_files::LogContext& context) {
  return ai::log_files::ravlin_support_dir(context) / "logs";
}

// Returns before send_event() when the folder or the file cannot be made, so in those cases only
// the log line is left.
std::optional<fs::path> log_api_error(const FailedRequest& failed, const ai::log_files::LogContext& context) {
  const fs::path dir = log_dir(context);
  if (auto made = ai::log_files::create_log_dir(dir); !made) {
    logging::error(kTarget, "Failed to create log directory: {}", made.error());
    return std::nullopt;
  }
  // Read once, so that the file name and the heading inside the file show the same moment.
  const auto now = context.clock->system_now();
  // Flooring drops the fraction of a second: 07:08:09.7 gives "070809" in the name.
  const fs::path file = dir /
                        fmt::format("api_error_{:%Y%m%d_%H%M%S}.log", std::chrono::floor<std::chrono::seconds>(now));
  // O_APPEND puts a second failure within the same second after the first instead of over it.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. Mode 0600 takes effect only
  // when the file is created.
  const auto fd = os::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!fd) {
    logging::error(kTarget, "Failed to open error log file: {}", os_error_text(fd.error()));
    return std::nullopt;
  }
  const auto scanner = secrets::secret_scanner::builtin_scanner();
  // What cannot be written is left out: the log line below still names the file.
  (void)os::write_all(fd->get(), file_text(failed, now, *scanner));
  logging::info(kTarget, "API error logged to: {}", file.string());
  send_event(failed);
  return file;
}

// Walks back from the newest message until three non-empty texts are found, then joins them in
// reverse to restore the reading order. Assistant messages are passed over and do not count
// towards the three. The views point into the conversation, so nothing is copied until the join.
std::string build_preview(const std::vector<EvolutionMessage>& conversation) {
  std::vector<std::string_view> texts;
  for (auto it = conversation.rbegin(); it != conversation.rend() && texts.size() < 3; ++it) {
    const Message& message = it->message;
    std::string_view text;
    if (const auto* system = message.get_if<Message::System>()) {
      text = system->content;
    } else if (const auto* user = message.get_if<Message::User>()) {
      text = user->content;
    } else if (const auto* tool = message.get_if<Message::Tool>()) {
      text = tool->content;
    } else {
      continue;
    }
    text = utils::trim_unicode(text);
    if (!text.empty()) texts.push_back(text);
  }
  std::string preview;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (!preview.empty()) preview += " \n\n ";
    preview += *it;
  }
  // Runs after the join, so the separator's own line breaks turn into spaces too: "a" and "b" end
  // up with four spaces between them. Changing single bytes is fine in UTF-8, where these values
  // do not occur inside longer characters.
  for (char& c : preview) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (preview.size() > 100) {
    // The cut moves back to the start of a character. If a two-byte character covers offsets 99
    // and 100, the text is cut to 99 bytes and becomes 102 with the dots.
    preview.resize(utils::floor_char_boundary(preview, 100));
    preview += "...";
  }
  return preview;
}

}  // namespace ravlin::evolve::agent::api_error_log
