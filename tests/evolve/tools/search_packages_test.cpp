// The search_packages tool against a fake nix on PATH that answers the
// registry listing, searches and derivation queries from files and records
// every call.

#include "evolve/tools/search_packages.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "system/nix/fixture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::evolve::tools::search_packages {
namespace {

namespace fs = std::filesystem;
using evolve::search_packages::SearchPackageResult;
using system::nix::test::NixSandbox;
using Target = evolve::search_packages::SearchResultInstallTarget;
using wire::Value;

// Channels are looked up here by the name after "flake:", so nixpkgs, nixpkgs-unstable and extra
// are known, whatever column they start with.
constexpr const char* kRegistry =
    "global flake:nixpkgs github:NixOS/nixpkgs/nixpkgs-unstable\n"
    "global flake:nixpkgs-unstable github:NixOS/nixpkgs/nixpkgs-unstable\n"
    "user   flake:extra path:/somewhere\n";

// Replaces nix by a shell script that answers from files in data_dir(). A test writes the answers
// first, then calls search(), and can read back through calls() which commands ran and in which
// order.
class SearchPackages : public ::testing::Test {
 protected:
  SearchPackages() {
    sandbox_.use_fake_bin();
    // The script gets this path in its first line, as the variable D; the rest of it is a fixed
    // raw string.
    const std::string data = data_dir().string();
    fs::create_directories(data_dir() / "drv");
    // Each call is logged before it is answered, so failing ones are recorded too. Setting IFS in
    // a subshell joins the arguments with | and leaves the rest of the script unaffected. For both
    // search and derivation the fourth argument is the key, as in search --json -- nixpkgs. A
    // hanging search writes its process id to a temporary name and renames it, so a reader cannot
    // see a half-written file; exec then keeps that same id for sleep. A command it does not know
    // exits with 9.
    sandbox_.fake("nix", "D='" + data + "'\n" + R"sh((IFS='|'; printf '%s\n' "$*") >> "$D/log"
case "$1" in
  registry) if [ -f "$D/registry.fail" ]; then echo "no registry" >&2; exit 3; fi; cat "$D/registry"; exit 0 ;;
  search)
    if [ -f "$D/search-$4.fail" ]; then echo "search broke in $4" >&2; exit 1; fi
    if [ -f "$D/search-$4.hang" ]; then echo $$ > "$D/tmp"; mv "$D/tmp" "$D/searching"; exec sleep 600; fi
    cat "$D/search-$4.json"; exit 0 ;;
  derivation)
    f="$D/drv/$4"
    [ -f "$f.err" ] && cat "$f.err" >&2
    [ -f "$f.out" ] && cat "$f.out"
    if [ -f "$f.code" ]; then exit "$(cat "$f.code")"; fi
    exit 0 ;;
esac
exit 9
)sh");
    file("registry", kRegistry);
    config_ = sandbox_.root() / "config";
    fs::create_directories(config_);
    // Set here and not in the member initializer because the folder lies under the sandbox root
    // and is created just above.
    env_.config_dir = config_;
  }
  fs::path data_dir() const { return sandbox_.root() / "data"; }
  void file(const std::string& name, const std::string& text) const { testing::write_file(data_dir() / name, text); }
  // A derivation query's answer for channel#attr.
  void drv(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) const {
    // All three files are written each time, so a second call for the same key replaces the whole
    // answer. For a key with no files the script prints nothing and exits with 0, which is the
    // case for the hits in LimitsAreClamped.
    file("drv/" + key + ".out", out);
    file("drv/" + key + ".err", err);
    file("drv/" + key + ".code", std::to_string(code));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = testing::read_file(data_dir() / "log");
    // Splits the log at newlines. The loop needs every record to end with one, which the script's
    // printf provides: without it find would return npos, and npos + 1 wraps round to 0.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // Like the helpers for the text tools, but the answer is a PackageList, so tests compare
  // structured results and not their JSON.
  Result<std::vector<SearchPackageResult>> search(const std::string& args) {
    auto result = execute_tool(env_, "search_packages", Value::parse(args));
    if (!result) return std::unexpected(result.error());
    return result->get_if<ToolResult::PackageList>()->packages;
  }
  // A search answer with `count` hits named pkg01, pkg02, ...
  static std::string hits(int count, const std::string& prefix = "legacyPackages.aarch64-darwin.pkg") {
    Value object = Value::object();
    for (int i = 1; i <= count; ++i) {
      // Padding to two digits makes the order of the names agree with the order of the numbers, up
      // to 99.
      object[prefix + (i < 10 ? "0" : "") + std::to_string(i)] = {
          {"pname", "p"}, {"version", "1." + std::to_string(i)}, {"description", "package " + std::to_string(i)}};
    }
    return object.dump();
  }

  NixSandbox sandbox_;
  fs::path config_;
  ToolEnvironment env_;
};

TEST_F(SearchPackages, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "search_packages");
  EXPECT_TRUE(
      tool.description.starts_with("Search for Nix packages by name or description. This is a convenient "
                                   "wrapper around 'nix search' that returns"));
  EXPECT_NE(tool.description.find("each containing {\"name\": string, \"attrPath\": string, \"version\": string, "
                                  "\"description\": string, \"channel\": string, \"installTarget\": "
                                  "SearchResultInstallTarget, \"additionalInfo\": string?}. The installTarget"),
            std::string::npos);
  EXPECT_TRUE(tool.description.ends_with("(one or more of nixpkgs, nixpkgs-unstable, etc.), max 5"));
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"json({"properties":{"channels":{"description":"Flake/channels to search in: list of 'nixpkgs' (default), 'nixpkgs-unstable', 'nixpkgs-master', etc.","items":{"type":"string"},"type":"array"},"limit":{"description":"Maximum number of results to return (default: 20)","type":"integer"},"query":{"description":"Search query (package name, description keywords, or regex pattern)","type":"string"},"use_regex":{"description":"Whether to interpret query as a regex pattern (default: false). Use for complex patterns like 'python[0-9]+'","type":"boolean"}},"required":["query"],"type":"object"})json");
}

TEST_F(SearchPackages, LimitsAreClamped) {
  // More hits than the upper bound of 50, so that the limit decides the count in each case. No
  // derivation answers are written, and the hits are still kept.
  file("search-nixpkgs.json", hits(60));
  struct Case {
    const char* limit;
    std::size_t count;
  };
  // Each limit is pasted in as JSON, so "\"7\"" arrives as a string and is read as 7. Whole
  // numbers are pulled into the range 1 to 50, while 2.5, "abc" and null fall back to the default
  // of 20.
  const Case cases[] = {{"0", 1}, {"-5", 1}, {"200", 50}, {"2.5", 20}, {"\"abc\"", 20}, {"\"7\"", 7}, {"null", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto found = search(std::string(R"({"query": "pkg", "limit": )") + c.limit + "}");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), c.count);
  }
}

TEST_F(SearchPackages, TermsChannelsAndTheCallsMade) {
  // Empty results mean there is no package to query, which leaves just the registry and search
  // calls in the log.
  for (const char* channel : {"nixpkgs", "nixpkgs-unstable", "extra"})
    file(std::string("search-") + channel + ".json", "{}");
  struct Case {
    const char* args;
    std::vector<std::string> searches;
  };
  // Without use_regex the query is anchored, so wget becomes ^wget$. The log joins arguments with
  // |, so a | in an expected entry may be a separator or part of the term. Channels that are empty
  // or not strings fall back to nixpkgs, and a string holding a JSON list is parsed. In the last
  // row the cut to five leaves extra, unknown, nixpkgs, flake:nixpkgs and extra; the second and
  // fourth are not registered names, and the repeated extra is searched again.
  const Case cases[] = {
      {R"({"query": "wget"})", {"search|--json|--|nixpkgs|^wget$"}},
      {R"({"query": "gnu hello"})", {"search|--json|--|nixpkgs|^gnu|hello$"}},
      {R"({"query": "python[0-9]+ x", "use_regex": true})", {"search|--json|--|nixpkgs|python[0-9]+ x"}},
      {R"({"query": "a", "channels": [1, 2]})", {"search|--json|--|nixpkgs|^a$"}},
      {R"({"query": "a", "channels": []})", {"search|--json|--|nixpkgs|^a$"}},
      {R"({"query": "a", "channels": "[\"extra\"]"})", {"search|--json|--|extra|^a$"}},
      // Only the first five; channels the registry does not know are skipped.
      {R"({"query": "a", "channels": ["extra", "unknown", "nixpkgs", "flake:nixpkgs", "extra", "nixpkgs-unstable", "nixpkgs"]})",
       {"search|--json|--|extra|^a$", "search|--json|--|nixpkgs|^a$", "search|--json|--|extra|^a$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The script appends to its log, so each case must start without one. Removing a file that is
    // not there is no error.
    fs::remove(data_dir() / "log");
    logging::LogCapture capture;
    auto found = search(c.args);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
    // The registry is listed once per tool call, before any search, however many channels were
    // asked for.
    std::vector<std::string> expected = {"registry|list"};
    expected.insert(expected.end(), c.searches.begin(), c.searches.end());
    EXPECT_EQ(calls(), expected);
    if (std::string(c.args).find("unknown") != std::string::npos) {
      EXPECT_TRUE(capture.contains("Channel 'unknown' is not registered, skipping search for this channel"));
    }
  }
}

TEST_F(SearchPackages, ClassifiesMergesAndStopsAtTheLimit) {
  // Only this prefix is cut off to get a package's name; attrPath keeps the full path. The hit
  // "toplevel" lacks it and has the same text for both.
  const std::string p = "legacyPackages.aarch64-darwin.";
  // The gaps are deliberate: a missing version becomes "unknown", and a description that is
  // missing or not a string becomes "No description".
  Value first = {{p + "a-plain", {{"version", "1.0"}, {"description", "plain tool"}}},
                 {p + "b-gone", {{"version", "2"}}},
                 {p + "c-broken", {{"description", 5}}},
                 {p + "d-unfree", Value::object()},
                 {p + "e-gui", {{"version", "3"}}},
                 {p + "f-odd", {{"version", "4"}}},
                 {p + "g-qt", {{"version", "5"}}}};
  // a-plain comes up again with version 9. The result keeps 1.0 from the first channel, so a later
  // channel does not replace a path already found.
  Value second = {
      {p + "a-plain", {{"version", "9"}}}, {p + "h-second", {{"version", "6"}}}, {"toplevel", Value::object()}};
  file("search-nixpkgs.json", first.dump());
  file("search-nixpkgs-unstable.json", second.dump());
  // These answers decide the install target. A plain derivation gives System, and one that
  // mentions an .app under Applications or a qtbase input gives Homebrew. A package not available
  // on the platform is dropped, a broken one is kept with None, and an unfree one gets Either with
  // a hint. Any other error also gives Either, with the text from stderr as the hint.
  drv("nixpkgs#" + p + "a-plain", R"({"/nix/store/x.drv": {"env": {"pname": "plain"}}})");
  drv("nixpkgs#" + p + "b-gone", "", "error: Package 'gone' is not available on the requested hostPlatform:\n", 1);
  drv("nixpkgs#" + p + "c-broken", "",
      "error: Package is marked as broken, refusing to evaluate.\nbroken: This package is broken.\n", 1);
  drv("nixpkgs#" + p + "d-unfree", "",
      "error: Refusing to evaluate package 'd' in /nix/store/x because it has an unfree license ('unfree')\n", 1);
  drv("nixpkgs#" + p + "e-gui", R"({"outputs": "/nix/store/y-e/Applications/E.app"})");
  drv("nixpkgs#" + p + "f-odd", "", "error: something else went wrong\n", 1);
  drv("nixpkgs#" + p + "g-qt", R"({"inputs": ["/nix/store/z-qtbase"]})");
  drv("nixpkgs-unstable#" + p + "h-second", "{}");
  drv("nixpkgs-unstable#toplevel", "{}");

  logging::LogCapture capture;
  // The two channels hold nine different packages: seven in the first and two new ones in the
  // second. Dropping b-gone leaves eight, so this limit is just large enough for the full list.
  auto found = search(R"({"query": "x", "limit": 8, "channels": ["nixpkgs", "nixpkgs-unstable"]})");
  ASSERT_TRUE(found) << found.error().message();
  // Takes its arguments in the field order of SearchPackageResult, which the braces depend on.
  auto r = [&](const std::string& name, const std::string& attr, const std::string& channel, const std::string& version,
               const std::string& description, Target target, std::optional<std::string> info) {
    return SearchPackageResult{name, attr, channel, version, description, target, std::move(info)};
  };
  const std::vector<SearchPackageResult> expected = {
      r("a-plain", p + "a-plain", "nixpkgs", "1.0", "plain tool", Target::System, std::nullopt),
      r("c-broken", p + "c-broken", "nixpkgs", "unknown", "No description", Target::None, "package is broken"),
      r("d-unfree", p + "d-unfree", "nixpkgs", "unknown", "No description", Target::Either,
        "needs allowUnfree enabled"),
      r("e-gui", p + "e-gui", "nixpkgs", "3", "No description", Target::Homebrew, std::nullopt),
      r("f-odd", p + "f-odd", "nixpkgs", "4", "No description", Target::Either, "error: something else went wrong\n"),
      r("g-qt", p + "g-qt", "nixpkgs", "5", "No description", Target::Homebrew, std::nullopt),
      r("h-second", p + "h-second", "nixpkgs-unstable", "6", "No description", Target::System, std::nullopt),
      r("toplevel", "toplevel", "nixpkgs-unstable", "unknown", "No description", Target::System, std::nullopt),
  };
  EXPECT_EQ(*found, expected);
  // An error the tool does not recognise is logged but does not fail the search; f-odd stays in
  // the list.
  EXPECT_TRUE(capture.contains("nix derivation show failed with status Some(1): error: something else went wrong\n"));
  // The JSON the model sees: keys in their order, a missing hint as null.
  EXPECT_EQ(
      wire::to_text((*found)[0]),
      R"({"name":"a-plain","attrPath":"legacyPackages.aarch64-darwin.a-plain","channel":"nixpkgs","version":"1.0","description":"plain tool","installVia":"system","additionalInfo":null})");
  // Cuts the JSON at installVia, so just the target and the hint are compared here.
  EXPECT_EQ(wire::to_text((*found)[1]).substr(wire::to_text((*found)[1]).find("\"installVia\"")),
            R"("installVia":"none","additionalInfo":"package is broken"})");

  // A smaller limit asks Nix about no more hits than it needs.
  fs::remove(data_dir() / "log");
  auto two = search(R"({"query": "x", "limit": 2, "channels": ["nixpkgs", "nixpkgs-unstable"]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, std::vector<SearchPackageResult>(expected.begin(), expected.begin() + 2));
  // Two results take three queries: a-plain is kept, b-gone is dropped, and c-broken fills the
  // second place. Neither the other hits nor the second channel are asked about after that.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "registry|list", "search|--json|--|nixpkgs|^x$", "derivation|show|--|nixpkgs#" + p + "a-plain",
                "derivation|show|--|nixpkgs#" + p + "b-gone", "derivation|show|--|nixpkgs#" + p + "c-broken"}));
}

TEST_F(SearchPackages, Failures) {
  // The first channel answers properly, so the case with two channels shows that a failure in the
  // second fails the whole call and no partial list is returned.
  file("search-nixpkgs.json", hits(3));
  file("search-nixpkgs-unstable.fail", "");
  file("search-extra.json", "not json");
  struct Case {
    const char* args;
    std::string error;
  };
  // A query of the wrong type counts as missing. What nix writes to stderr goes into the message
  // unchanged, including its final newline.
  const Case cases[] = {
      {R"({"limit": 3})", "search_packages: missing query"},
      {R"({"query": ["x"]})", "search_packages: missing query"},
      {R"({"query": "x", "channels": ["nixpkgs", "nixpkgs-unstable"]})",
       "nix search failed with status Some(1): search broke in nixpkgs-unstable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto found = search(c.args);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), c.error);
  }
  auto not_json = search(R"({"query": "x", "channels": ["extra"]})");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("Failed to parse JSON output from nix search: "))
      << not_json.error().message();
  // Written last, because from here on every search fails at its first step, the registry listing.
  file("registry.fail", "");
  auto no_registry = search(R"({"query": "x"})");
  ASSERT_FALSE(no_registry);
  EXPECT_EQ(no_registry.error().message(), "nix registry list failed with status Some(3): no registry\n");
}

// The run's cancel request ends a search that hangs (Nix fetching a channel
// that never comes): its `nix` is killed and the tool fails at once.
TEST_F(SearchPackages, ACancelEndsAHangingSearch) {
  file("search-nixpkgs.hang", "");
  std::stop_source cancel;
  env_.cancel = cancel.get_token();
  // Filled by the other thread and read only after join(), which makes the access free of a race
  // without a lock.
  std::optional<Result<std::vector<SearchPackageResult>>> outcome;
  std::thread searching([&] { outcome = search(R"({"query":"wget"})"); });
  // The result is stored and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, and destroying such a std::thread ends the process.
  const bool started = testing::wait_for_path(data_dir() / "searching");
  // Requested even if the wait failed, so that a search still running is told to stop before the
  // join.
  cancel.request_stop();
  searching.join();
  ASSERT_TRUE(started);
  // The file holds the script's own process id, which sleep took over through exec, so this is the
  // process the cancel has to end.
  const pid_t nix = std::stoi(testing::read_file(data_dir() / "searching"));
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "nix: cancelled");
  // The error alone would not show that the child is gone, so the process itself is checked too.
  EXPECT_TRUE(testing::process_ended(nix));
}

}  // namespace
}  // namespace ravlin::evolve::tools::search_packages
