/*
 * Checks how spans forwarded as JSON are read, scrubbed and logged. Each test builds its input
 * with span_json, passes it to read_forwarded_span, which returns either a span or an error, and,
 * for readable spans, hands the result to otel_forward_span and compares the cleaned attributes
 * and the captured log line.
 */
#include "telemetry/ipc.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace ravlin::telemetry::ipc {
namespace {

// The extra members are appended behind the attributes object, so a non-empty argument must begin
// with its own comma to keep the JSON valid.
wire::Value span_json(std::string_view extra_members = "", std::string_view attributes = "{}") {
  std::string text = R"({"name":"load \"prefs\"","traceId":"t1","spanId":"s1","startTimeUnixNano":1700000000000000000,)"
                     R"("endTimeUnixNano":1700000000500000000,"attributes":)";
  text += attributes;
  text += extra_members;
  text += "}";
  return wire::Value::parse(text);
}

// Optional members may be absent or null, and unknown ones are ignored, but a wrong type is
// refused. A status code must be a whole number that fits 32 signed bits: 2147483648 is one above
// the maximum.
TEST(ForwardedSpan, WhatReadsAndWhatIsRefused) {
  struct Case {
    std::string members;
    bool readable;
  } cases[] = {
      {"", true},
      {R"(,"parentSpanId":null,"statusCode":null,"statusMessage":null)", true},
      {R"(,"statusCode":2,"ignored":[1,2])", true},
      {R"(,"statusCode":2.5)", false},
      {R"(,"statusCode":2147483648)", false},
      {R"(,"statusCode":"2")", false},
      {R"(,"parentSpanId":5)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_forwarded_span(span_json(c.members)).has_value(), c.readable) << c.members;
  }
  // An empty attributes object is accepted, as the first row shows, but leaving the member out is
  // not.
  wire::Value without_attributes = span_json();
  without_attributes.erase("attributes");
  EXPECT_FALSE(read_forwarded_span(without_attributes));
  wire::Value negative_time = span_json();
  negative_time["startTimeUnixNano"] = -1;
  EXPECT_FALSE(read_forwarded_span(negative_time));
}

TEST(ForwardedSpan, AttributesAreScrubbedAndTheSpanIsLoggedWithItsCount) {
  logging::LogCapture logs;
  auto span = read_forwarded_span(
      span_json(R"(,"parentSpanId":"p0","statusCode":2,"statusMessage":"bad")",
                R"({"http.url":"https://api.example.com/v1?key=abc","user.email":"dev@example.com","count":3})"));
  ASSERT_TRUE(span) << span.error().full_message();
  const ForwardedSpan cleaned = otel_forward_span(*span);
  // The URL loses only its query, the address is replaced entirely, and the number passes through
  // unchanged.
  EXPECT_EQ(cleaned.attributes.at("http.url"), "https://api.example.com/v1");
  EXPECT_EQ(cleaned.attributes.at("user.email"), "[REDACTED]");
  EXPECT_EQ(cleaned.attributes.at("count"), 3);
  const auto lines = logs.messages(kLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  // The line gives the number of attributes, not their contents. The name is printed without
  // escaping, and optional text appears quoted inside Some.
  EXPECT_EQ(lines[0],
            "Received forwarded span from WebView: name=load \"prefs\" trace_id=t1 span_id=s1 parent=Some(\"p0\") "
            "start_ns=1700000000000000000 end_ns=1700000000500000000 attrs=3 status_code=Some(2) "
            "status_message=Some(\"bad\")");
  EXPECT_EQ(logs.lines()[0].level, logging::Level::Debug);

  // With no optional members, each of them is logged as None and the attribute count is 0.
  logging::LogCapture second;
  otel_forward_span(*read_forwarded_span(span_json()));
  EXPECT_EQ(second.messages(kLogTarget).at(0),
            "Received forwarded span from WebView: name=load \"prefs\" trace_id=t1 span_id=s1 parent=None "
            "start_ns=1700000000000000000 end_ns=1700000000500000000 attrs=0 status_code=None status_message=None");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("dev@example.com"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::telemetry::ipc
