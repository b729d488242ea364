#include "ai/provider_errors.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ai/chat_completions.hpp"

namespace ravlin::ai::provider_errors {
namespace {

using chat_completions::ApiError;
using chat_completions::UnreadableReply;

// An error object; `status` is that of the reply that carried it (none for
// one sent inside a stream).
Error api(std::string message, std::optional<std::string> code, std::optional<std::string> type = std::nullopt,
          std::optional<std::uint16_t> status = std::nullopt) {
  return Error(message).with_payload(ApiError{message, std::move(type), std::nullopt, std::move(code), status});
}
Error unreadable(std::string body, std::optional<std::uint16_t> status = std::nullopt) {
  return Error("failed to read the reply").with_payload(UnreadableReply{body, status});
}

TEST(ProviderErrors, FailuresAreClassifiedWithTheServersWords) {
  struct Case {
    Error error;
    std::optional<Classified> expected;
    std::string_view sentence;
  };
  const std::string_view key_sentence = "Please make sure you've entered a valid API key in Settings.";
  const std::vector<Case> cases = {
      {unreadable(R"({"error": {"message": "model not found", "code": 404}})"), Classified{404, "model not found"},
       "Something went wrong with the AI request. Please try again."},
      {unreadable(R"({"error": {"code": "503"}})"), Classified{503, "Unknown provider error"},
       "The AI provider is experiencing issues. Please try again in a moment."},
      {unreadable(R"({"error": {"message": "x", "code": "+429"}})"), Classified{429, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": "-5"}})"), Classified{0, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": "99999999999999999999999"}})"), Classified{0, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": 65937}})"), Classified{401, "x"}, ""},
      {unreadable(R"({"error": {"message": "virtual key expected", "code": 500}})"),
       Classified{401, "virtual key expected"}, ""},
      {unreadable(R"({"error": {"message": 7, "code": true}})"), Classified{0, "Unknown provider error"}, ""},
      {unreadable("Bad Gateway"), std::nullopt, ""},
      {unreadable(R"({"message": "no error member"})"), std::nullopt, ""},
      {Error("Couldn't connect to server"), std::nullopt, ""},
      {unreadable(R"({"error": "unauthorized", "code": 1})", 401), Classified{401, "Unknown provider error"}, ""},
      {unreadable(R"({"error": {"message": "odd", "code": 1000}})", 400), Classified{400, "odd"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": 429}})", 400), Classified{429, "x"}, ""},
      // An error reply that holds no error object: its status and its text.
      {unreadable("Unauthorized", 401), Classified{401, "Unauthorized", false}, key_sentence},
      {unreadable("404 page not found", 404), Classified{404, "404 page not found", false},
       "The AI provider's address answered 404 Not Found. Please check the base URL in Settings."},
      {unreadable("<html>Gateway</html>", 502), Classified{502, "<html>Gateway</html>", false},
       "The AI provider is experiencing issues. Please try again in a moment."},
      {unreadable("no api key here", 500), Classified{401, "no api key here", false}, key_sentence},
      // A success reply that cannot be read says nothing of the request.
      {unreadable("<html>hello</html>", 200), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = classify_openai_error(c.error);
    EXPECT_EQ(got, c.expected) << c.error.message() << " " << (got ? got->message : "-");
    if (got && !c.sentence.empty()) {
      EXPECT_EQ(friendly_provider_error(got->status, got->error_object), c.sentence) << got->message;
    }
  }
}

// Error objects, status by status: the reply that carried the object had
// this status (none: an error inside a stream that began with 200). A code of
// the table decides; without one, words about a bad key make a key problem
// whatever the status; only then does the reply's status speak (a refused
// key is 401 or 403 whatever its code is called), else it is a server error.
TEST(ProviderErrors, ErrorObjectsAreClassifiedStatusByStatus) {
  const std::vector<std::optional<std::uint16_t>> statuses = {std::nullopt, 400, 401, 403, 404, 429, 500, 503};
  const std::map<std::uint16_t, std::string_view> sentences = {
      {401, "Please make sure you've entered a valid API key in Settings."},
      {403, "Please make sure you've entered a valid API key in Settings."},
      {402,
       "Your API account may be out of credits or has hit its billing limit. Please check your provider's "
       "billing page."},
      {429, "Too many requests. Please wait a moment and try again."},
      {500, "The AI provider is experiencing issues. Please try again in a moment."},
      {503, "The AI provider is experiencing issues. Please try again in a moment."},
      {400, "Something went wrong with the AI request. Please try again."},
      {404, "Something went wrong with the AI request. Please try again."},
  };
  using Statuses = std::vector<std::uint16_t>;  // one per reply status above
  const Statuses as_replied = {500, 400, 401, 403, 404, 429, 500, 503};
  struct Row {
    const char* message;
    std::optional<std::string> code;
    Statuses expected;
  };
  const Row rows[] = {
      {"slow down", "rate_limit_exceeded", Statuses(8, 429)},
      {"bad", "invalid_api_key", Statuses(8, 401)},
      // 402 is no server error: words about a key do not change it.
      {"api key has no quota", "insufficient_quota", Statuses(8, 402)},
      {"limit", "billing_hard_limit_reached", Statuses(8, 402)},
      // No code: a key problem whatever the reply's status.
      {"API key not valid. Please pass a valid API key.", std::nullopt, Statuses(8, 401)},
      {"Incorrect API key provided", std::nullopt, Statuses(8, 401)},
      {"Authentication Error, no api key passed", "invalid_token", Statuses(8, 401)},
      {"LiteLLM Virtual Key expected", std::nullopt, Statuses(8, 401)},
      // No code and no word of a key: the reply's status.
      {"context too long", "context_length_exceeded", as_replied},
      {"model not found", std::nullopt, as_replied},
      {"Forbidden", std::nullopt, as_replied},
      {"no credits", std::nullopt, as_replied},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE(std::string(row.message) + " / " + row.code.value_or("no code") + " / reply " +
                   (statuses[i] ? std::to_string(*statuses[i]) : "in a stream"));
      const auto got = classify_openai_error(api(row.message, row.code, "invalid_request_error", statuses[i]));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, row.expected[i]);
      EXPECT_EQ(got->message, row.message);
      EXPECT_TRUE(got->error_object);
      EXPECT_EQ(friendly_provider_error(got->status, got->error_object), sentences.at(row.expected[i]));
    }
  }
}

TEST(ProviderErrors, OnlyServerErrorsAreCorrectedForKeyProblems) {
  struct Case {
    std::uint16_t status;
    std::string_view message;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {500, "Authentication Error, no api key passed", 401},
      {503, "LiteLLM Virtual Key expected", 401},
      {502, "Invalid API Key", 401},
      {500, "key expected to start with 'sk-'", 401},
      {500, "key expected to start with \"sk-\"", 401},
      {500, "upstream timed out", 500},
      {429, "api key rate limited", 429},
      {499, "api key", 499},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_provider_status(c.status, c.message), c.expected) << c.message;
}

TEST(ProviderErrors, SentencesPerStatus) {
  EXPECT_EQ(friendly_provider_error(403), "Please make sure you've entered a valid API key in Settings.");
  EXPECT_EQ(friendly_provider_error(599), "The AI provider is experiencing issues. Please try again in a moment.");
  EXPECT_EQ(friendly_provider_error(600), "Something went wrong with the AI request. Please try again.");
  EXPECT_EQ(friendly_provider_error(400), "Something went wrong with the AI request. Please try again.");
  // A 404 that the provider itself answered (a model it does not know) keeps
  // the status's sentence; one without its error object is a wrong address.
  EXPECT_EQ(friendly_provider_error(404, true), "Something went wrong with the AI request. Please try again.");
  EXPECT_EQ(friendly_provider_error(404, false),
            "The AI provider's address answered 404 Not Found. Please check the base URL in Settings.");
  EXPECT_EQ(friendly_provider_error(401, false), "Please make sure you've entered a valid API key in Settings.");
}

// A reply of something that is no model endpoint (no error object of the
// provider, at a status that asking again does not change) names the status
// and the address; every other status keeps its sentence.
TEST(ProviderErrors, RepliesOfNoModelEndpointNameTheStatusAndTheAddress) {
  const std::string address = "http://127.0.0.1:9/v1/chat/completions";
  auto wrong = [&](std::string_view status) {
    return "The AI provider's address " + address + " answered " + std::string(status) +
           ". Please check the base URL in Settings.";
  };
  const struct {
    std::uint16_t status;
    std::string sentence;
  } cases[] = {
      {400, wrong("400 Bad Request")},
      {404, wrong("404 Not Found")},
      {405, wrong("405 Method Not Allowed")},
      {410, wrong("410 Gone")},
      {501, wrong("501 Not Implemented")},
      {505, wrong("505 HTTP Version Not Supported")},
      {401, "Please make sure you've entered a valid API key in Settings."},
      {403, "Please make sure you've entered a valid API key in Settings."},
      {402, std::string(friendly_provider_error(402))},
      {408, "Something went wrong with the AI request. Please try again."},
      {429, "Too many requests. Please wait a moment and try again."},
      {500, "The AI provider is experiencing issues. Please try again in a moment."},
      {502, "The AI provider is experiencing issues. Please try again in a moment."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_provider_error(c.status, false, address), c.sentence) << c.status;
    // The provider's own error object: the status's sentence.
    EXPECT_EQ(friendly_provider_error(c.status, true, address), friendly_provider_error(c.status)) << c.status;
  }
}

}  // namespace
}  // namespace ravlin::ai::provider_errors
