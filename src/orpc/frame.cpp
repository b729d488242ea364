#include "orpc/frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "wire/codec.hpp"
#include "wire/reader.hpp"

namespace ravlin::orpc {

namespace {

// ---------------------------------------------------------------------------
// Envelopes: read field by field from the text, each field's value kept as
// the text it was written as, so the input can later be read from the text
// the caller sent.

struct RawField {
  explicit RawField(std::string_view k, bool is_required = true) : key(k), required(is_required) {}
  std::string_view key;
  bool required;
  std::optional<std::string_view> text;
};

wire::ReadResult<void> read_raw_object(wire::TextReader& in, std::span<RawField> fields) {
  while (true) {
    auto key = TRY(in.next_key());
    if (!key) break;
    RawField* field = nullptr;
    for (auto& f : fields) {
      if (f.key == *key) field = &f;
    }
    if (field == nullptr) {
      TRY_VOID(in.skip_value());
      continue;
    }
    if (field->text) return wire::read_failure(fmt::format("duplicate field `{}`", field->key));
    field->text = TRY(in.raw_value());
  }
  for (const auto& f : fields) {
    if (f.required && !f.text) return wire::read_failure(fmt::format("missing field `{}`", f.key));
  }
  return {};
}

wire::ReadResult<void> read_raw_array(wire::TextReader& in, std::string_view expected, std::span<RawField> fields) {
  std::size_t present = 0;
  for (auto& f : fields) {
    if (!TRY(in.next_element())) {
      return wire::read_failure(
          fmt::format("invalid length {}, expected {} with {} elements", present, expected, fields.size()));
    }
    f.text = TRY(in.raw_value());
    ++present;
  }
  return {};
}

// Reads an object with these keys (unknown keys skipped, a key given twice
// refused) or an array of the values in this order (no more, no fewer).
Result<void, std::string> read_envelope(std::string_view text, std::string_view expected, std::span<RawField> fields) {
  wire::TextReader in(text);
  auto body = [&]() -> wire::ReadResult<void> {
    auto found = TRY(in.scalar());
    if (found.kind == wire::Scalar::Kind::Object) {
      TRY_VOID(in.begin_object());
      if (auto r = read_raw_object(in, fields); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
      return in.end_object();
    }
    if (found.kind == wire::Scalar::Kind::Array) {
      TRY_VOID(in.begin_array());
      if (auto r = read_raw_array(in, expected, fields); !r) {
        return std::unexpected(in.abandon_array(std::move(r).error()));
      }
      return in.end_array();
    }
    return std::unexpected(in.error_here(wire::invalid_type(found, expected)));
  };
  if (auto r = body(); !r) return std::unexpected(in.locate(std::move(r).error()).message);
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end).error().message);
  return {};
}

// ---------------------------------------------------------------------------
// Meta entries: [type, segment...], the segments a path into the input from
// its top. Type 3 marks the value at the path absent; type 7 marks it a map
// sent as [key, value] pairs. The other types leave the input as it is.

using Segment = wire::PathSegment;

struct MetaEntry {
  std::uint64_t type = 0;
  std::vector<Segment> path;
};

constexpr std::uint64_t kMetaAbsent = 3;
constexpr std::uint64_t kMetaMapPairs = 7;
constexpr std::uint64_t kMetaLastType = 7;

Result<MetaEntry, std::string> parse_meta_entry(const wire::Value& entry) {
  if (!entry.is_array()) return std::unexpected("Invalid meta entry: expected array");
  if (entry.empty()) return std::unexpected("Empty meta entry");
  if (!entry[0].is_number_unsigned()) return std::unexpected("Meta type must be a number");
  MetaEntry out;
  out.type = entry[0].get<std::uint64_t>();
  if (out.type > kMetaLastType) return std::unexpected(fmt::format("Unknown meta type: {}", out.type));
  for (std::size_t i = 1; i < entry.size(); ++i) {
    const auto& segment = entry[i];
    if (segment.is_string()) {
      out.path.emplace_back(segment.get<std::string>());
    } else if (segment.is_number_unsigned()) {
      out.path.emplace_back(segment.get<std::uint64_t>());
    } else {
      return std::unexpected("Path segment must be string or number");
    }
  }
  return out;
}

Result<wire::Value*, std::string> walk(wire::Value& root, std::span<const Segment> path) {
  wire::Value* at = &root;
  for (const auto& segment : path) {
    if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
      if (!at->is_array() || *index >= at->size())
        return std::unexpected(fmt::format("Meta index out of bounds: {}", *index));
      at = &(*at)[static_cast<std::size_t>(*index)];
    } else {
      const auto& key = std::get<std::string>(segment);
      if (!at->is_object() || !at->contains(key)) return std::unexpected(fmt::format("Meta path not found: {}", key));
      at = &(*at)[key];
    }
  }
  return at;
}

// Whether `path` begins with `prefix`.
bool starts_with(std::span<const Segment> path, std::span<const Segment> prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Applies one entry; answers whether the input changed. The keys that the
// text repeated follow the values they are in to their new places (a place
// that is gone holds nothing; see wire::ValueReader).
Result<bool, std::string> apply_meta_entry(wire::Value& json, const MetaEntry& entry,
                                           std::vector<wire::RepeatedKey>& repeated) {
  if (entry.type == kMetaAbsent) {
    if (entry.path.empty()) {
      json = nullptr;
      return true;
    }
    std::span<const Segment> path(entry.path);
    auto parent = walk(json, path.first(path.size() - 1));
    if (!parent) return std::unexpected(std::move(parent).error());
    const Segment& last = path.back();
    if (const auto* index = std::get_if<std::uint64_t>(&last)) {
      if ((*parent)->is_array() && *index < (*parent)->size()) {
        (**parent)[static_cast<std::size_t>(*index)] = nullptr;
        return true;
      }
      return false;
    }
    if ((*parent)->is_object()) return (*parent)->erase(std::get<std::string>(last)) > 0;
    return false;
  }
  if (entry.type == kMetaMapPairs) {
    auto target = walk(json, entry.path);
    if (!target) return std::unexpected(std::move(target).error());
    wire::Value& pairs = **target;
    if (!pairs.is_array()) return false;
    wire::Value map = wire::Value::object();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const wire::Value& pair = pairs[i];
      if (!pair.is_array() || pair.size() != 2) continue;
      std::string key = pair[0].is_string() ? pair[0].get<std::string>() : wire::dump(pair[0]);
      // [..., i, 1, rest...] becomes [..., key, rest...]; a later pair of the
      // same key replaces the earlier value and what it repeated.
      wire::Path from = entry.path;
      from.emplace_back(std::uint64_t{i});
      from.emplace_back(std::uint64_t{1});
      wire::Path to = entry.path;
      to.emplace_back(key);
      std::erase_if(repeated, [&](const wire::RepeatedKey& r) { return starts_with(r.object, to); });
      for (auto& r : repeated) {
        if (!starts_with(r.object, from)) continue;
        wire::Path moved = to;
        moved.insert(moved.end(), r.object.begin() + static_cast<std::ptrdiff_t>(from.size()), r.object.end());
        r.object = std::move(moved);
      }
      map[std::move(key)] = pair[1];
    }
    pairs = std::move(map);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

RpcReply error_reply(RpcError error) {
  const int status = error.reply_status();
  return RpcReply{status, std::move(error)};
}

RpcReply run_call(const Procedure& procedure, std::string_view path, const OrpcCtx& ctx, const CallInput& input) {
  CallOutcome outcome;
  try {
    outcome = procedure.call(ctx, input);
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "procedure {} failed with an exception: {}", path, e.what());
    return error_reply(RpcError::internal("Internal server error"));
  } catch (...) {
    logging::error(kLogTarget, "procedure {} failed with an exception", path);
    return error_reply(RpcError::internal("Internal server error"));
  }
  if (auto* bad = std::get_if<BadInput>(&outcome)) {
    return error_reply(RpcError::bad_request(fmt::format("Bad request: {}", bad->message)));
  }
  if (auto* output = std::get_if<CallOutput>(&outcome)) {
    if (!output->json) {
      logging::error(kLogTarget, "procedure {} answered an output that could not be written: {}", path,
                     output->json.error());
      return error_reply(RpcError::internal("Response serialization failed"));
    }
    return RpcReply{200, std::move(*output->json)};
  }
  if (auto* failed = std::get_if<HandlerFailed>(&outcome)) {
    if (const auto* rpc = failed->error.payload<RpcError>()) return error_reply(*rpc);
    logging::error(kLogTarget, "procedure {} failed without an error record: {}", path, failed->error);
    return error_reply(RpcError::internal("Internal server error"));
  }
  return error_reply(RpcError::internal("Procedure returned no output"));
}

}  // namespace

std::string RpcReply::json_text() const {
  if (const auto* output = std::get_if<std::string>(&body)) return *output;
  return wire::to_text(std::get<RpcError>(body));
}

wire::Value RpcReply::json() const {
  if (const auto* error = std::get_if<RpcError>(&body)) return wire::to_value(*error);
  // The frame's own writers wrote it: it parses.
  auto parsed = wire::parse(std::get<std::string>(body));
  return parsed ? std::move(*parsed) : wire::Value();
}

std::string RpcReply::to_text() const {
  std::string out = R"({"body":{"json":)";
  if (const auto* output = std::get_if<std::string>(&body)) {
    out += *output;
  } else {
    wire::Codec<RpcError>::write(out, std::get<RpcError>(body));
  }
  out += fmt::format(R"(}},"status":{},"type":"response"}})", status);
  return out;
}

RpcReply handle_rpc(const Router& router, const platform::AppHandle& app, std::string_view request,
                    std::stop_token stop) {
  // 1. The request envelope.
  std::array request_fields{RawField{"path"}, RawField{"input"}};
  if (auto r = read_envelope(request, "struct RpcRequest", request_fields); !r) {
    return error_reply(RpcError::bad_request(fmt::format("Invalid request: {}", r.error())));
  }
  auto path = wire::from_text<std::string>(*request_fields[0].text);
  if (!path) return error_reply(RpcError::bad_request(fmt::format("Invalid request: {}", path.error().message())));

  // 2. The procedure, before anything of the input is read.
  const Procedure* procedure = router.find(*path);
  if (procedure == nullptr) return error_reply(RpcError::not_found(fmt::format("Procedure not found: {}", *path)));

  // 3. The input wire object and its meta entries.
  const auto invalid_body = [](std::string_view message) {
    return error_reply(RpcError::bad_request(fmt::format("Invalid request body: {}", message)));
  };
  std::array input_fields{RawField{"json", false}, RawField{"meta", false}};
  if (auto r = read_envelope(*request_fields[1].text, "struct RpcInput", input_fields); !r)
    return invalid_body(r.error());
  const std::string_view json_text = input_fields[0].text.value_or("null");
  std::vector<wire::Value> raw_meta;
  if (input_fields[1].text) {
    auto meta = wire::from_text<std::optional<std::vector<wire::Value>>>(*input_fields[1].text);
    if (!meta) return invalid_body(meta.error().message());
    if (*meta) raw_meta = std::move(**meta);
  }
  std::vector<MetaEntry> meta;
  meta.reserve(raw_meta.size());
  for (const auto& raw : raw_meta) {
    auto entry = parse_meta_entry(raw);
    if (!entry) return error_reply(RpcError::bad_request(std::move(entry).error()));
    meta.push_back(std::move(*entry));
  }
  std::optional<wire::Value> json;
  std::vector<wire::RepeatedKey> repeated;
  bool modified = false;
  for (const auto& entry : meta) {
    if (entry.type != kMetaAbsent && entry.type != kMetaMapPairs) continue;
    if (!json) {
      // The text was read once already: it is valid JSON within the depth
      // limit. The value keeps the later of two values of a key; the keys
      // the text repeated are noted, so that the input's reader refuses them
      // where it would reading the text.
      auto parsed = wire::parse(json_text);
      if (!parsed) return invalid_body(parsed.error().message());
      json = std::move(*parsed);
      repeated = wire::repeated_keys(json_text);
    }
    auto applied = apply_meta_entry(*json, entry, repeated);
    if (!applied) return error_reply(RpcError::bad_request(std::move(applied).error()));
    modified = modified || *applied;
  }

  // 4. The context.
  const OrpcCtx ctx{app, std::move(stop)};

  // 5 and 6. Decoding and the handler. Without meta changes the input is
  // read from the text as sent.
  const CallInput input = modified ? CallInput::value(std::move(*json), json_text, std::move(repeated))
                                   : CallInput::text(json_text);
  return run_call(*procedure, *path, ctx, input);
}

platform::CommandResult invoke_handle_rpc(const Router& router, const platform::AppHandle& app, std::string_view args,
                                          std::stop_token stop) {
  std::array fields{RawField{"request"}, RawField{"channel", false}};
  if (auto r = read_envelope(args, "a map", fields); !r) {
    return std::unexpected(fmt::format("invalid args `request` for command `{}`: {}", kHandleRpcCommand, r.error()));
  }
  return handle_rpc(router, app, *fields[0].text, std::move(stop)).to_text();
}

platform::CommandHandler handle_rpc_command(std::shared_ptr<const Router> router, platform::WeakAppHandle app) {
  return [router = std::move(router), app = std::move(app)](std::string_view args,
                                                            std::stop_token stop) -> platform::CommandResult {
    auto handle = app.lock();
    if (!handle) return std::unexpected(std::string("the application has ended"));
    return invoke_handle_rpc(*router, *handle, args, std::move(stop));
  };
}

}  // namespace ravlin::orpc
