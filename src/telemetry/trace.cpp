#include "telemetry/trace.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "telemetry/providers.hpp"
#include "utils/text.hpp"

namespace ravlin::telemetry::trace {

namespace {

// Random bytes that are never all zero (an all-zero id is invalid).
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) id[N - 1] = 1;
  }
  return id;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  std::string out;
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out;
}

template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != N * 2) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = utils::hex_digit_value(text[2 * i]);
    const int lo = utils::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0 || (text[2 * i] >= 'A' && text[2 * i] <= 'F') ||
        (text[2 * i + 1] >= 'A' && text[2 * i + 1] <= 'F')) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

bool SpanContext::valid() const {
  auto zero = [](std::uint8_t b) { return b == 0; };
  return !std::all_of(trace_id.begin(), trace_id.end(), zero) && !std::all_of(span_id.begin(), span_id.end(), zero);
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    end();
    provider_ = std::move(other.provider_);
    data_ = std::move(other.data_);
    ended_ = other.ended_;
    other.provider_.reset();
  }
  return *this;
}

Span::~Span() { end(); }

void Span::set_attribute(std::string key, AttributeValue value) {
  if (!recording()) return;
  for (auto& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::set_status(StatusCode code, std::string message) {
  if (!recording()) return;
  data_.status = code;
  data_.status_message = code == StatusCode::Error ? std::move(message) : std::string();
}

void Span::end() {
  if (!recording()) return;
  ended_ = true;
  data_.end_unix_nano = unix_nanos(provider_->clock());
  provider_->on_end(std::move(data_));
  provider_.reset();
}

Span Tracer::start_span(std::string name, SpanKind kind, const std::optional<SpanContext>& parent) const {
  Span span;
  if (!provider_) return span;
  span.provider_ = provider_;
  span.data_.scope = name_;
  span.data_.name = std::move(name);
  span.data_.kind = kind;
  if (parent && parent->valid()) {
    span.data_.context.trace_id = parent->trace_id;
    span.data_.parent = parent->span_id;
  } else {
    span.data_.context.trace_id = random_id<16>();
  }
  span.data_.context.span_id = random_id<8>();
  span.data_.start_unix_nano = unix_nanos(provider_->clock());
  return span;
}

Tracer tracer(const platform::AppHandle& app, std::string_view name) {
  Tracer t;
  t.provider_ = installed_tracer_provider(app);
  t.name_ = std::string(name);
  return t;
}

std::string traceparent(const SpanContext& context) {
  return fmt::format("00-{}-{}-{}", hex(context.trace_id), hex(context.span_id), context.sampled ? "01" : "00");
}

std::optional<SpanContext> parse_traceparent(std::string_view text) {
  // version "00", 32 hex digits, 16 hex digits, 2 hex digits of flags
  if (text.size() != 55 || !text.starts_with("00-") || text[35] != '-' || text[52] != '-') return std::nullopt;
  SpanContext context;
  std::array<std::uint8_t, 1> flags{};
  if (!read_hex(text.substr(3, 32), context.trace_id) || !read_hex(text.substr(36, 16), context.span_id) ||
      !read_hex(text.substr(53, 2), flags) || !context.valid()) {
    return std::nullopt;
  }
  context.sampled = (flags[0] & 0x01) != 0;
  return context;
}

void inject(const platform::AppHandle& app, const SpanContext& context, http_client::Headers& headers) {
  if (!installed_tracer_provider(app) || !context.valid()) return;
  headers.add("traceparent", traceparent(context));
}

std::optional<SpanContext> extract(const platform::AppHandle& app, const http_client::Headers& headers) {
  if (!installed_tracer_provider(app)) return std::nullopt;
  auto value = headers.get("traceparent");
  if (!value) return std::nullopt;
  return parse_traceparent(*value);
}

}  // namespace ravlin::telemetry::trace
