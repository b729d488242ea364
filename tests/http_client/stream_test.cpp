// Streamed bodies: lines, line-delimited JSON and server-sent events.
#include "http_client/stream.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/loopback_server.hpp"

namespace ravlin::http_client {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(const std::vector<std::string>& pieces) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  for (const auto& p : pieces) s.feed(p, keep);
  s.finish(keep);
  return lines;
}

TEST(LineSplitter, AllLineEndsAndPiecesSplitAnywhere) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\r\nc\rd"}), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split({"a\r", "\nb\n"}), (V{"a", "b"}));  // CRLF across pieces counts once
  EXPECT_EQ(split({"a\r", "\r\n"}), (V{"a", ""}));
  EXPECT_EQ(split({"\n\n"}), (V{"", ""}));
  EXPECT_EQ(split({"par", "tial", ""}), (V{"partial"}));
  EXPECT_EQ(split({}), V{});
}

std::vector<SseEvent> parse_sse(const std::vector<std::string>& pieces) {
  SseParser p;
  std::vector<SseEvent> events;
  for (const auto& piece : pieces)
    p.feed(piece, [&](const SseEvent& e) {
      events.push_back(e);
      return true;
    });
  return events;
}

TEST(SseParser, FieldsCommentsAndDispatch) {
  const auto events = parse_sse({"\xEF\xBB", "\xBF: hello\n\n", "event: start\ndata: {\"a\":1}\n\n",
                                 "data:line1\r\ndata: line2\r\nid: 7\r\n\r\n", "event: skipped\n\n",
                                 "retry: 1500\ndata\n\n", "data: no end"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (SseEvent{"start", "{\"a\":1}", "", std::nullopt}));
  EXPECT_EQ(events[1], (SseEvent{"message", "line1\nline2", "7", std::nullopt}));
  EXPECT_EQ(events[2], (SseEvent{"message", "", "7", 1500}));  // "data" without colon: empty data
}

// An event may hold up to the limit; one byte more, in the data lines or in a
// line that never ends, stops the parse.
TEST(SseParser, EventsBeyondTheLimitStopTheParse) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t dispatched;
    bool overflowed;
  };
  const std::vector<Case> cases = {
      {{"data: 12345\n", "data: 6789\n\n", "data: x\n\n"}, 2, false},  // 10 bytes of data and a line feed: 10
      {{"data: 12345\n", "data: 67890\n\n", "data: x\n\n"}, 0, true},
      {{"data: ", std::string(8, 'a'), std::string(8, 'a')}, 0, true},  // a line that never ends
      {{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 3, false},        // the limit is per event
  };
  for (const auto& c : cases) {
    SseParser p(10);
    std::size_t dispatched = 0;
    for (const auto& piece : c.pieces) {
      if (!p.feed(piece, [&](const SseEvent&) { return ++dispatched, true; })) break;
    }
    EXPECT_EQ(dispatched, c.dispatched) << c.pieces[1];
    EXPECT_EQ(p.overflowed(), c.overflowed) << c.pieces[1];
  }
}

TEST(ReadSse, EventsArriveInOrderFromAChunkedStream) {
  testing::LoopbackServer fake;
  fake.get("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      const std::vector<std::string> pieces = {"data: {\"delta\":\"He\"}\n", "\ndata: {\"delta\":\"llo\"}\n\n",
                                               "event: done\nda", "ta: [DONE]\n\n"};
      for (const auto& p : pieces) {
        sink.write(p.data(), p.size());
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  fake.start();
  auto stream = logged().open(Request::get(fake.url("/v1/chat/completions")));
  ASSERT_TRUE(stream.has_value()) << stream.error().full_message();
  EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
  std::vector<std::pair<std::string, std::string>> seen;
  auto r = read_sse(*stream, [&](const SseEvent& e) {
    seen.emplace_back(e.event, e.data);
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().full_message();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"message", "{\"delta\":\"He\"}"}, {"message", "{\"delta\":\"llo\"}"}, {"done", "[DONE]"}}));
}

// A gate the test opens once; it opens by itself when it goes, so that no
// server thread waits on it after a failed assertion.
class Gate {
 public:
  Gate() : passed_(opened_.get_future().share()) {}
  ~Gate() { open(); }
  void open() {
    std::call_once(once_, [this] { opened_.set_value(); });
  }
  std::shared_future<void> passed() const { return passed_; }

 private:
  std::promise<void> opened_;
  std::shared_future<void> passed_;
  std::once_flag once_;
};

TEST(ReadSse, ReaderCanStopWhileTheServerKeepsTheStreamOpen) {
  testing::LoopbackServer fake;
  Gate opened;
  Gate released;
  fake.get("/events",
           [opened = opened.passed(), released = released.passed()](const httplib::Request&, httplib::Response& res) {
             res.set_chunked_content_provider("text/event-stream",
                                              [opened, released](std::size_t offset, httplib::DataSink& sink) {
                                                if (offset == 0) {
                                                  // The head goes out with the first write; the event once the client
                                                  // has the head.
                                                  const std::string first = ": open\n\n";
                                                  sink.write(first.data(), first.size());
                                                  opened.wait();
                                                  const std::string ev = "data: one\n\n";
                                                  return sink.write(ev.data(), ev.size());
                                                }
                                                // Then the server keeps the stream open without sending anything.
                                                released.wait();
                                                sink.done();
                                                return true;
                                              });
           });
  fake.start();
  auto stream = logged().open(Request::get(fake.url("/events")));
  opened.open();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status(), 200);
  std::vector<std::string> data;
  ASSERT_TRUE(read_sse(*stream, [&](const SseEvent& e) {
    data.push_back(e.data);
    return false;  // stop after the first event
  }));
  EXPECT_EQ(data, std::vector<std::string>{"one"});
}

TEST(ReadNdjson, NonBlankLinesInOrder) {
  testing::LoopbackServer fake;
  fake.post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"pulling\"}\r\n\n{\"status\":\"done\"}\n   \n{\"last\":true}",
                    "application/x-ndjson");
  });
  fake.start();
  auto stream = logged().open(Request::post(fake.url("/api/pull"), "{}", "application/json"));
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> lines;
  ASSERT_TRUE(read_ndjson(*stream, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"pulling\"}", "{\"status\":\"done\"}", "{\"last\":true}"}));
}

TEST(ReadLines, ErrorStatusBodyIsReadLikeAnyOther) {
  testing::LoopbackServer fake;
  fake.get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\":\"boom\"}", "application/json");
  });
  fake.start();
  auto stream = logged().open(Request::get(fake.url("/fail")));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status(), 500);
  EXPECT_EQ(stream->read_to_string().value(), "{\"error\":\"boom\"}");
}

}  // namespace
}  // namespace ravlin::http_client
