#pragma once
// The procedure router: procedure keys ("darwin.applyStreamStart") mapped to
// entries that decode a call's input, run its handler and describe its input
// and output types. Each procedure group's `routes` function builds a router
// of its own procedures under their bare names; the start-up code nests the
// groups into one router, which the bridge then shares read-only with every
// call.
//
//   Router routes() {
//     Router r;
//     r.add("evolve", procedure<EvolveInput>([](const OrpcCtx& ctx, EvolveInput in) -> HandlerResult<void> {...}));
//     r.add("evolveCancel", procedure([](const OrpcCtx&) -> HandlerResult<EvolveCancelResult> {...}));
//     return r;
//   }

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orpc/error.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"
#include "wire/reader.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc {

// The context of one call: the application handle, and the stop token that
// is requested when the bridge shuts down while the call runs.
struct OrpcCtx {
  platform::AppHandle app;
  std::stop_token stop;
};

// What a handler answers. It fails with the error record it answers with
// (made by helpers::internal_err, carried as the error's payload: an RpcError
// converts to such an error), or with any other error, which reaches the
// front end only as "Internal server error".
template <typename T>
using HandlerResult = Result<T>;

// The input of one call, the `json` of its request: the JSON text as the
// caller sent it, or the value that the call's meta entries made of it. Read
// either way, a record refuses a field given twice in the text, and an input
// whose record refuses a repeated key (wire::input_keys) refuses one anywhere
// in the text, as a command reads such an argument; other keys given twice
// (unknown keys, the keys of maps and generic values) keep the later value.
class CallInput {
 public:
  static CallInput text(std::string_view json) { return CallInput(json); }
  // `json` as the meta entries left it: `text` the text it was parsed from,
  // `repeated` the keys that the text repeated, at their places in `json`.
  static CallInput value(wire::Value json, std::string_view text, std::vector<wire::RepeatedKey> repeated) {
    return CallInput(Changed{std::move(json), text, std::move(repeated)});
  }

  // Reads the input with the type's reader; the message is the reader's.
  template <typename T>
  Result<T, std::string> read() const {
    T out{};
    if (const auto* json = std::get_if<std::string_view>(&source_)) {
      wire::TextReader reader(*json, wire::input_keys<T>);
      if (auto r = wire::Codec<T>::read(reader, out); !r)
        return std::unexpected(reader.locate(std::move(r).error()).message);
      if (auto end = reader.finish(); !end) return std::unexpected(std::move(end).error().message);
      return out;
    }
    const auto& changed = std::get<Changed>(source_);
    if constexpr (wire::input_keys<T> == wire::Keys::Unique) {
      if (auto unique = wire::parse(changed.text, wire::Keys::Unique); !unique) {
        return std::unexpected(unique.error().message());
      }
    }
    wire::ValueReader reader(changed.json, changed.repeated);
    if (auto r = wire::Codec<T>::read(reader, out); !r) return std::unexpected(std::move(r).error().message);
    return out;
  }

  // Succeeds only for null, the input of a procedure that takes none.
  Result<void, std::string> read_nothing() const;

 private:
  struct Changed {
    wire::Value json;
    std::string_view text;
    std::vector<wire::RepeatedKey> repeated;
  };
  explicit CallInput(std::string_view json) : source_(json) {}
  explicit CallInput(Changed json) : source_(std::move(json)) {}
  std::variant<std::string_view, Changed> source_;
};

// What running a procedure came to. A successful handler's output is
// written at once, by its type's own writer: records keep their declared
// field order (so a procedure answers the bytes its twin command answers),
// generic values their sorted keys. A writer that could not write the output
// leaves its error here, and the frame answers "Response serialization
// failed".
struct CallOutput {
  Result<std::string> json;
};
struct BadInput {
  std::string message;  // the reader's
};
struct HandlerFailed {
  Error error;
};
struct NoOutput {};
using CallOutcome = std::variant<CallOutput, BadInput, HandlerFailed, NoOutput>;

using Describer = std::function<wire::DataType(wire::TypeCollection&)>;

// One procedure: the descriptions of its input and output types (none where
// the procedure has no input, or its group leaves the output undescribed)
// and the call, which decodes the input and runs the handler to completion.
struct Procedure {
  std::optional<Describer> input;
  std::optional<Describer> output;
  std::function<CallOutcome(const OrpcCtx&, const CallInput&)> call;

  // The entry without its output description.
  Procedure without_output_description() && {
    output.reset();
    return std::move(*this);
  }
};

// The input type of procedures that take none: only null is accepted.
struct NoInput {};

namespace detail {

template <typename R>
struct HandlerResultTraits;
template <typename T>
struct HandlerResultTraits<Result<T>> {
  using Output = T;
};

template <typename Out>
CallOutcome finish_call(HandlerResult<Out> result) {
  if (!result) return HandlerFailed{std::move(result).error()};
  if constexpr (std::is_void_v<Out>) {
    return CallOutput{std::string("null")};
  } else {
    return CallOutput{wire::to_text(*result)};
  }
}

template <typename Out>
std::optional<Describer> output_describer() {
  if constexpr (std::is_void_v<Out>) {
    return std::nullopt;
  } else {
    return Describer([](wire::TypeCollection& types) { return wire::describe<Out>(types); });
  }
}

}  // namespace detail

// A procedure from a typed handler. With an input type In, the handler is
// called as handler(ctx, In) after the input decoded; without one (NoInput)
// as handler(ctx), after the input was found to be null. The handler returns
// HandlerResult<Out>: its value is serialized as the output (void: null).
template <typename In = NoInput, typename F>
Procedure procedure(F handler) {
  Procedure p;
  if constexpr (std::is_same_v<In, NoInput>) {
    using Out = typename detail::HandlerResultTraits<std::invoke_result_t<F&, const OrpcCtx&>>::Output;
    p.output = detail::output_describer<Out>();
    p.call = [handler = std::move(handler)](const OrpcCtx& ctx, const CallInput& input) -> CallOutcome {
      if (auto nothing = input.read_nothing(); !nothing) return BadInput{std::move(nothing).error()};
      return detail::finish_call<Out>(handler(ctx));
    };
  } else {
    using Out = typename detail::HandlerResultTraits<std::invoke_result_t<F&, const OrpcCtx&, In>>::Output;
    p.input = Describer([](wire::TypeCollection& types) { return wire::describe<In>(types); });
    p.output = detail::output_describer<Out>();
    p.call = [handler = std::move(handler)](const OrpcCtx& ctx, const CallInput& input) -> CallOutcome {
      auto decoded = input.read<In>();
      if (!decoded) return BadInput{std::move(decoded).error()};
      return detail::finish_call<Out>(handler(ctx, std::move(*decoded)));
    };
  }
  return p;
}

class Router {
 public:
  // Registers a procedure under `key`. A key registered already ends the
  // program: "duplicate procedure key: \"<key>\"".
  Router& add(std::string key, Procedure procedure);
  // Inserts every procedure of `group` under "<prefix>.<name>", in the
  // group's order; a key that exists already ends the program as add does.
  Router& nest(std::string_view prefix, Router group);

  const Procedure* find(std::string_view key) const;
  // Every key, in the order of registration.
  const std::vector<std::string>& keys() const { return order_; }
  std::size_t size() const { return order_.size(); }

 private:
  std::map<std::string, Procedure, std::less<>> entries_;
  std::vector<std::string> order_;
};

}  // namespace ravlin::orpc
