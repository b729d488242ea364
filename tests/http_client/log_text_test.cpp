// The texts of the HTTP log lines: elapsed time, status, URLs.
#include <gtest/gtest.h>

#include "http_client/elapsed.hpp"
#include "http_client/log_url.hpp"
#include "http_client/status.hpp"

namespace ravlin::http_client {
namespace {

using namespace std::chrono_literals;

TEST(FormatElapsed, MillisecondsBelowOneSecondThenSecondsWithTwoDecimals) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ms"},         {87ms, "87ms"},         {999'900us, "999ms"},   {999'999'999ns, "999ms"},
      {1s, "1.00s"},        {1'004ms, "1.00s"},     {1'005'001us, "1.01s"}, {12'349ms, "12.35s"},
      {61'500ms, "61.50s"}, {125'400ms, "125.40s"}, {3'600s, "3600.00s"},
  };
  for (const auto& c : cases) {
    utils::ManualClock clock;
    const auto start = clock.steady_now();
    clock.advance(c.elapsed);
    EXPECT_EQ(format_elapsed(start, clock), c.text) << c.elapsed.count();
  }
}

TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(UrlForLog, CredentialsNeverReachTheLog) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"http://user:pa55@127.0.0.1:8080/p/a?q=1#frag", "http://127.0.0.1:8080/p/a?q=1#frag"},
      {"https://user@example.test/x", "https://example.test/x"},
      {"https://:secret@example.test/", "https://example.test/"},
      {"http://example.test", "http://example.test/"},
      {"http://example.test:80/a", "http://example.test/a"},
      {"https://example.test/cb?code=abc&state=xyz&page=2",
       "https://example.test/cb?code=REDACTED&state=REDACTED&page=2"},
      {"https://example.test/x?access_token=t1&refresh_token=t2&api_key=k&X-Amz-Signature=s&device_code=d",
       "https://example.test/x?access_token=REDACTED&refresh_token=REDACTED&api_key=REDACTED"
       "&X-Amz-Signature=REDACTED&device_code=REDACTED"},
      {"https://example.test/x?Client_Secret=s&flag&empty=",
       "https://example.test/x?Client_Secret=REDACTED&flag&empty="},
      {"https://example.test/x?%74oken=t", "https://example.test/x?%74oken=REDACTED"},
      {"https://example.test/search?q=nix&limit=5", "https://example.test/search?q=nix&limit=5"},
      {"not a url", "not a url"},
      {"http://u:p@bad host/x", "http://bad host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace ravlin::http_client
