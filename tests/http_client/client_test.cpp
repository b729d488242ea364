// The logged HTTP client against cpp-httplib servers on 127.0.0.1.
#include "http_client/client.hpp"

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "http_client/blocking.hpp"
#include "logging/capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/wait.hpp"

namespace ravlin::http_client {
namespace {

using namespace std::chrono_literals;
using logging::Level;

std::vector<logging::CapturedLine> http_lines(const logging::LogCapture& capture) {
  std::vector<logging::CapturedLine> out;
  for (const auto& l : capture.lines())
    if (l.target == kLogTarget) out.push_back(l);
  return out;
}

Client client_with(const utils::Clock& clock) { return logged_with_builder(ClientBuilder{}.clock(clock)); }

TEST(LoggedClient, ResponseLinesWithStatusAndElapsedTime) {
  utils::ManualClock clock;
  testing::LoopbackServer fake;
  fake.get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    clock.advance(1500ms);
    res.set_content("hello", "text/plain");
  });
  fake.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  fake.start();
  auto client = client_with(clock);

  logging::LogCapture capture;
  auto ok = client.send(Request::get(fake.url("/ok")));
  auto missing = client.send(Request::get(fake.url("/missing")));
  ASSERT_TRUE(ok.has_value()) << ok.error().full_message();
  ASSERT_TRUE(missing.has_value()) << missing.error().full_message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->headers.get("content-type"), "text/plain");
  EXPECT_EQ(missing->status, 404);  // an error status is a response
  EXPECT_FALSE(missing->is_success());

  const auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "→ GET " + fake.url("/ok"));
  EXPECT_EQ(lines[1].message, "← 200 OK (1.50s)");
  EXPECT_EQ(lines[2].message, "→ GET " + fake.url("/missing"));
  EXPECT_EQ(lines[3].message, "← 404 Not Found (0ms)");
  for (const auto& l : lines) EXPECT_EQ(l.level, Level::Info);
}

TEST(LoggedClient, RefusedConnectionLogsOnlyTheFailureLine) {
  const testing::RefusedPort refused;
  const std::string url = refused.url("/x");
  logging::LogCapture capture;
  auto r = logged().send(Request::get(url));
  ASSERT_FALSE(r.has_value());
  const auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "→ GET " + url);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[1].level, Level::Warn);
  const std::regex expected("✗ GET " + std::regex_replace(url, std::regex(R"([.])"), R"(\.)") +
                            " failed: Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(refused.port()) +
                            " after \\d+ ms: (Couldn't connect to server|Connection refused)");
  EXPECT_TRUE(std::regex_match(lines[1].message, expected)) << lines[1].message;
  EXPECT_EQ("✗ GET " + url + " failed: " + r.error().message(), lines[1].message);
}

TEST(LoggedClient, CredentialsAreSentButNotLogged) {
  testing::LoopbackServer fake;
  fake.get("/private",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  fake.start();
  const std::string url = "http://alice:s3cr3t@127.0.0.1:" + std::to_string(fake.port()) + "/private?token=t0k&x=1";
  logging::LogCapture capture;
  ASSERT_TRUE(logged().send(Request::get(url)).has_value());
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Basic YWxpY2U6czNjcjN0");  // alice:s3cr3t
  EXPECT_EQ(fake.requests().at(0).params.find("token")->second, "t0k");
  EXPECT_EQ(http_lines(capture).at(0).message, "→ GET " + fake.url("/private?token=REDACTED&x=1"));
  for (const auto& l : capture.lines()) {
    EXPECT_EQ(l.message.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(l.message.find("t0k"), std::string::npos);
  }
}

TEST(LoggedClient, ServerThatNeverAnswersTimesOut) {
  testing::SilentServer silent;
  Request req = Request::get(silent.url("/slow"));
  req.timeout = 300ms;
  logging::LogCapture capture;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = logged().send(std::move(req));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_LT(took, 5s);
  const auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, Level::Warn);
  EXPECT_TRUE(lines[1].message.starts_with("✗ GET " + silent.url("/slow") + " failed: ")) << lines[1].message;
}

TEST(LoggedClient, ClientTimeOutAppliesToEveryRequest) {
  testing::SilentServer silent;
  auto client = logged_with_builder(ClientBuilder{}.timeout(200ms));
  auto r = client.send(Request::get(silent.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
}

TEST(LoggedClient, StallLimitEndsATransferThatStopsMoving) {
  testing::SilentServer silent;
  auto client = logged_with_builder(ClientBuilder{}.stall_limit(1, 1s));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client.open(Request::get(silent.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("too slow"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A body read whole is bounded before it is held whole: one that says its
// length beforehand is not read at all, one sent in chunks (or without end)
// is read only up to the bound. A body read piece by piece is the reader's.
TEST(LoggedClient, ABodyReadWholeIsBounded) {
  testing::LoopbackServer fake;
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  fake.get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100'001, 'x'), "text/plain");
  });
  fake.get("/fits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100'000, 'x'), "text/plain");
  });
  fake.get("/endless", [sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [sent](std::size_t, httplib::DataSink& sink) {
      const std::string piece(16 * 1024, 'y');
      while (*sent < (std::size_t{64} << 20)) {
        if (!sink.write(piece.data(), piece.size())) return false;
        *sent += piece.size();
      }
      return false;  // far past any bound: the client never stopped reading
    });
  });
  fake.start();
  auto small = logged_with_builder(ClientBuilder{}.max_body_bytes(100'000));
  auto fits = small.send(Request::get(fake.url("/fits")));
  ASSERT_TRUE(fits) << fits.error().full_message();
  EXPECT_EQ(fits->body.size(), 100'000u);
  for (const char* path : {"/sized", "/endless"}) {
    SCOPED_TRACE(path);
    auto r = small.send(Request::get(fake.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the response body is larger than 100000 bytes");
    ASSERT_NE(r.error().payload<TooLarge>(), nullptr);
    EXPECT_EQ(r.error().payload<TooLarge>()->limit, 100'000u);
  }
  EXPECT_LT(sent->load(), std::size_t{16} << 20);

  // The default bound, and a stream read in pieces past it.
  *sent = 0;
  auto whole = logged().send(Request::get(fake.url("/endless")));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "the response body is larger than 16777216 bytes");
  EXPECT_LT(sent->load(), std::size_t{48} << 20);
  *sent = 0;
  auto stream = logged().open(Request::get(fake.url("/endless")));
  ASSERT_TRUE(stream);
  std::size_t read = 0;
  while (read <= (std::size_t{17} << 20)) {
    auto piece = stream->next_chunk();
    ASSERT_TRUE(piece && *piece);
    read += (*piece)->size();
  }
}

TEST(LoggedClient, AStopRequestEndsTheRequest) {
  // A server that never answers, and no time limit: only the stop ends it.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stopped before the request" : "stopped while it waits");
    testing::SilentServer silent;
    std::stop_source stop;
    Request req = Request::get(silent.url());
    req.stop = stop.get_token();
    if (before) stop.request_stop();
    const pid_t sender = testing::current_thread_id();
    std::jthread stopper([&](std::stop_token) {
      if (before) return;
      // Once the request waits for the server, which never answers.
      EXPECT_TRUE(testing::wait_until_blocked(sender, testing::Blocked::Poll));
      stop.request_stop();
    });
    logging::LogCapture capture;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = logged().send(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "request cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(http_lines(capture).at(1).message, "✗ GET " + silent.url() + " failed: request cancelled");
  }
}

TEST(LoggedClient, PostSendsBodyAndHeadersAsGiven) {
  testing::LoopbackServer fake;
  fake.post("/api/feedback", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  fake.start();
  std::string big(2 * 1024 * 1024, 'x');  // large enough that curl would ask for 100-continue
  Request req = Request::post(fake.url("/api/feedback"), "{\"dsn\":\"" + big + "\"}", "application/json");
  req.headers.add("X-Api-Key", "k-1");
  auto r = logged_with_builder(ClientBuilder{}.user_agent("ravlin/0.33.1")).send(std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().full_message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.size(), big.size() + 10);
  const auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.body, "{\"dsn\":\"" + big + "\"}");
  EXPECT_EQ(rec.header("content-type"), "application/json");
  EXPECT_EQ(rec.header("x-api-key"), "k-1");
  EXPECT_EQ(rec.header("user-agent"), "ravlin/0.33.1");
  EXPECT_EQ(rec.header("expect"), "");
}

TEST(LoggedClient, HeaderValuesCannotAddHeaderLines) {
  testing::LoopbackServer fake;
  fake.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  fake.start();
  Request req = Request::get(fake.url());
  req.headers.add("X-Name", "a\r\nX-Injected: 1");
  auto r = logged().send(std::move(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid value for header `X-Name`");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(ClientBuilder{}.default_header("Bad Name", "v").build().has_value());
}

TEST(LoggedClient, CookieStoreKeepsCookiesWithinOneClient) {
  testing::LoopbackServer fake;
  fake.get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("", "text/plain");
  });
  fake.get("/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  fake.start();
  auto with_jar = logged_with_builder(ClientBuilder{}.cookie_store(true));
  auto other_jar = logged_with_builder(ClientBuilder{}.cookie_store(true));
  auto without = logged();
  ASSERT_TRUE(with_jar.send(Request::get(fake.url("/login"))));
  ASSERT_TRUE(with_jar.send(Request::get(fake.url("/me"))));
  ASSERT_TRUE(other_jar.send(Request::get(fake.url("/me"))));
  ASSERT_TRUE(without.send(Request::get(fake.url("/login"))));
  ASSERT_TRUE(without.send(Request::get(fake.url("/me"))));
  const auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[1].header("cookie"), "session=abc");
  EXPECT_EQ(recs[2].header("cookie"), "");  // another client, another jar
  EXPECT_EQ(recs[4].header("cookie"), "");
}

TEST(LoggedClient, RedirectsAreFollowedWithOneLinePairPerRequest) {
  testing::LoopbackServer fake;
  fake.get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  fake.get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  fake.start();
  logging::LogCapture capture;
  auto r = logged().send(Request::get(fake.url("/old")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->url, fake.url("/new"));
  const auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].message.starts_with("← 200 OK ("));
  auto no_follow = logged_with_builder(ClientBuilder{}.max_redirects(0)).send(Request::get(fake.url("/old")));
  ASSERT_TRUE(no_follow.has_value());
  EXPECT_EQ(no_follow->status, 302);
}

TEST(LoggedClient, NonBlockingFormAndIndependentClients) {
  testing::LoopbackServer fake;
  std::atomic<int> hits{0};
  fake.get("/n", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(++hits), "text/plain");
  });
  fake.start();
  auto a = logged();
  auto b = logged();
  auto fa = a.send_async(Request::get(fake.url("/n")));
  auto fb = b.send_async(Request::get(fake.url("/n")));
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_NE(ra->body, rb->body);
  EXPECT_EQ(hits.load(), 2);
}

TEST(LoggingBlockingClient, GetLeavesTheBodyUnreadAndLogsWithoutCredentials) {
  testing::LoopbackServer fake;
  fake.get("/nix-installer.pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'p'), "application/octet-stream");
  });
  fake.start();
  logging::LogCapture capture;
  LoggingBlockingClient blocking;
  auto stream = blocking.get("http://me:pw@127.0.0.1:" + std::to_string(fake.port()) + "/nix-installer.pkg");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status(), 200);
  const auto lines = http_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "→ GET " + fake.url("/nix-installer.pkg"));
  EXPECT_TRUE(lines[1].message.starts_with("← 200 OK ("));
  EXPECT_EQ(stream->read_to_string().value(), std::string(100000, 'p'));
}

TEST(LoggedClient, EveryRequestHasATracingSpan) {
  testing::LoopbackServer fake;
  fake.get("/s", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  fake.start();
  std::vector<HttpSpan> spans;
  std::mutex mu;
  set_span_observer([&](const HttpSpan& s) {
    std::lock_guard lock(mu);
    spans.push_back(s);
  });
  ASSERT_TRUE(logged().send(Request::get(fake.url("/s"))));
  const testing::RefusedPort refused;
  ASSERT_FALSE(logged().send(Request::get(refused.url())));
  set_span_observer(nullptr);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "HTTP request");
  EXPECT_EQ(spans[0].attribute("http.request.method"), "GET");
  EXPECT_EQ(spans[0].attribute("url.scheme"), "http");
  EXPECT_EQ(spans[0].attribute("server.address"), "127.0.0.1");
  EXPECT_EQ(spans[0].attribute("server.port"), std::to_string(fake.port()));
  EXPECT_EQ(spans[0].attribute("otel.kind"), "client");
  EXPECT_EQ(spans[0].attribute("http.response.status_code"), "204");
  EXPECT_EQ(spans[1].attribute("http.response.status_code"), std::nullopt);
  EXPECT_TRUE(spans[1].attribute("error.message").has_value());
}

TEST(LoggedClientDeathTest, BuilderThatCannotBeBuiltIsFatal) {
  EXPECT_EXIT(logged_with_builder(ClientBuilder{}.connect_timeout(0ms)), ::testing::ExitedWithCode(101),
              "failed to build logged HTTP client");
}

}  // namespace
}  // namespace ravlin::http_client
