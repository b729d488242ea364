// Golden forms of the repository, history and evolution records: compact
// text in field order (shell results, events) and the sorted form of the
// generic value (procedure replies, files, transcripts).

#include <gtest/gtest.h>

#include <functional>

#include "shared_types/evolve.hpp"
#include "shared_types/evolve_event.hpp"
#include "shared_types/evolve_result.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history.hpp"
#include "shared_types/history_rows.hpp"

namespace ravlin::shared_types {
namespace {

// One expected record. The two std::function members hide the record's own type, so goldens() can
// put unrelated record types in one vector and GoldenForms can check them in one loop. Nothing is
// written out until the test calls compact() or sorted(); the two expected strings are fixed
// beforehand and compared with those results.
struct Golden {
  std::string name;
  std::function<std::string()> compact;
  std::function<std::string()> sorted;
  std::string expected_compact;
  std::string expected_sorted;
};

// Each lambda captures its own copy of value, so a Golden stays valid after the locals of
// goldens() are gone. For the same reason value isn't moved: the second lambda still needs it
// after the first has copied it. T must be copyable, since std::function only accepts copyable
// callables. Only the two expected strings, used once each, are moved.
template <typename T>
Golden golden(std::string name, T value, std::string compact, std::string sorted) {
  return Golden{std::move(name), [value] { return wire::to_text(value); },
                [value] { return wire::to_sorted_text(value); }, std::move(compact), std::move(sorted)};
}

// Shared by the GitStatus golden, EqualityAndCopies and DebugTexts, so a changed value here means
// new expected text in the first and last of them. EqualityAndCopies also relies on the contents:
// it indexes files[0] and changes[0], clears branch and own_summary_id, and sets a change type
// other than Renamed. Both lists need an element and both optionals need a value, or those steps
// would fail or change nothing.
GitStatus full_status() {
  GitStatus s;
  s.files = {{"a.nix", ChangeType::Renamed}};
  s.branch = "main";
  s.diff = "+x";
  s.additions = 3;
  s.deletions = 1;
  s.head_commit_hash = "abc";
  s.clean_head = true;
  // Positional, in declaration order: id -1, hash, filename, diff, line_count 1, created_at -5,
  // own_summary_id 42. The negative id and time must come out with their sign, which an unsigned
  // conversion on the way to text would lose.
  s.changes = {Change{-1, "h", "a.nix", "+x", 1, -5, 42}};
  return s;
}

// Text of a default GitStatus, used alone and spliced into the GitState and EvolutionResult
// goldens. Unset optionals such as branch and headCommitHash appear as null instead of being
// dropped, so all eight keys are present even in an empty status.
const std::string kEmptyStatus =
    R"({"files":[],"branch":null,"diff":"","additions":0,"deletions":0,"headCommitHash":null,"cleanHead":false,"changes":[]})";
// The same keys in byte order, for example "changes" before "cleanHead" because h sorts before l.
// Edit it together with kEmptyStatus: GoldenForms parses the compact text and expects exactly this
// order, also where the status is nested in another record.
const std::string kEmptyStatusSorted =
    R"({"additions":0,"branch":null,"changes":[],"cleanHead":false,"deletions":0,"diff":"","files":[],"headCommitHash":null})";

// Positional: state, iterations 2, build attempts 0, total tokens 10, edits 0, thinking 1, tool
// calls 3, duration -1. The zeros are still written as numbers, and the negative duration must
// keep its sign. Four goldens embed this value, so a change here needs the same change in both
// texts below.
const EvolutionTelemetry kTelemetry{EvolutionState::Conversational, 2, 0, 10, 0, 1, 3, -1};
const std::string kTelemetryText =
    R"({"state":"conversational","iterations":2,"buildAttempts":0,"totalTokens":10,"editsCount":0,"thinkingCount":1,"toolCallsCount":3,"durationMs":-1})";
const std::string kTelemetrySorted =
    R"({"buildAttempts":0,"durationMs":-1,"editsCount":0,"iterations":2,"state":"conversational","thinkingCount":1,"toolCallsCount":3,"totalTokens":10})";

// What project_evolve_session gives for a default EvolveSession. It has two keys that the
// session's own text lacks, "committable" and "step"; here they come out as false and "begin".
const std::string kBeginState =
    R"({"evolutionId":null,"currentChangesetId":null,"committable":false,"backupBranch":null,"rollbackBranch":null,"rollbackStorePath":null,"rollbackChangesetId":null,"step":"begin","lastEvolutionState":null})";
// Sorting also reorders the rollback keys: the field order is branch, store path, changeset id,
// while here rollbackChangesetId comes before rollbackStorePath.
const std::string kBeginStateSorted =
    R"({"backupBranch":null,"committable":false,"currentChangesetId":null,"evolutionId":null,"lastEvolutionState":null,"rollbackBranch":null,"rollbackChangesetId":null,"rollbackStorePath":null,"step":"begin"})";

// Leaves edits, thinking, tool calls, the commit hash, the changes summary and the suggested
// message unset, so the golden shows both empty forms: [] for lists and null for optionals.
Evolution sample_evolution() {
  Evolution e;
  e.id = "e1";
  e.created_at = 100;
  e.state = EvolutionState::LimitReached;
  e.prompt = "p";
  e.summary = "s";
  // Messages are free-form JSON, not a typed record. nlohmann::json keeps object keys sorted, so
  // the role and content given here come out as content, then role, even in the compact text,
  // where the record's own fields keep their declared order.
  e.messages = {nlohmann::json::parse(R"({"role":"user","content":"hi"})")};
  // The largest 32-bit unsigned value, 2^32 - 1. It must be written in full as 4294967295; a pass
  // through a signed 32-bit integer would turn it into -1.
  e.total_tokens = 4294967295u;
  e.iterations = 3;
  e.build_attempts = 1;
  return e;
}

// Builds the whole table anew on each call. To cover another record, add a golden() entry with
// both texts; the name is what a failing check prints, so keep it distinct.
std::vector<Golden> goldens() {
  // Has an evolution id, a backup branch and a last state, in contrast to the default session. The
  // projection with the same other arguments then gives step "evolve" instead of "begin", with
  // committable still false.
  EvolveSession session;
  session.evolution_id = 3;
  session.backup_branch = "ravlin-evolve/x";
  session.last_evolution_state = EvolutionState::Generated;

  // The event's optionals don't all behave alike. An unset iteration is written as null, but an
  // unset detail, telemetry or conversational response leaves its key out entirely, so this
  // event's text ends after timestampMs.
  EvolveEvent start{"Starting", "Starting", EvolveEventType::Start, std::nullopt, 0, {}, {}, {}};
  // Nests two choices that are tagged differently. The detail carries its kind inside the object,
  // as "type":"edit", while the action is wrapped in a key naming its kind, as {"add":{...}}. A
  // reader has to handle both styles within one event.
  EvolveEvent editing{"r",
                      "s",
                      EvolveEventType::Editing,
                      2,
                      1500,
                      EvolveEventDetail{EvolveEventDetail::Edit{
                          "flake.nix", FileEditAction{FileEditAction::Add{"environment.systemPackages", {"git"}}}}},
                      {},
                      {}};
  // The reverse of the editing event: telemetry and response are set and detail is not, so
  // "telemetry" directly follows timestampMs in the compact text, with no "detail" key between
  // them.
  EvolveEvent complete{"done", "Done", EvolveEventType::Complete, 4, 9000, {}, kTelemetry, "Hello"};

  // Longer texts are put together from the shared constants. Adjacent literals join at compile
  // time, but + needs a std::string on one side, which the k... constants provide. Where a piece
  // ends on an embedded record, the closing "}" of the outer object has to be added by hand, as in
  // the telemetry entries.
  return {
      golden(
          "GitState without status", GitState{},
          R"({"gitStatus":null,"externalBuildDetected":false,"upstreamUpdateAvailable":false,"rebuildNeeded":false})",
          R"({"externalBuildDetected":false,"gitStatus":null,"rebuildNeeded":false,"upstreamUpdateAvailable":false})"),
      golden("GitState", GitState{GitStatus{}, true, false, true},
             R"({"gitStatus":)" + kEmptyStatus +
                 R"(,"externalBuildDetected":true,"upstreamUpdateAvailable":false,"rebuildNeeded":true})",
             R"({"externalBuildDetected":true,"gitStatus":)" + kEmptyStatusSorted +
                 R"(,"rebuildNeeded":true,"upstreamUpdateAvailable":false})"),
      golden(
          "GitStatus", full_status(),
          R"({"files":[{"path":"a.nix","changeType":"renamed"}],"branch":"main","diff":"+x","additions":3,"deletions":1,)"
          R"("headCommitHash":"abc","cleanHead":true,"changes":[{"id":-1,"hash":"h","filename":"a.nix","diff":"+x",)"
          R"("lineCount":1,"createdAt":-5,"ownSummaryId":42}]})",
          R"({"additions":3,"branch":"main","changes":[{"createdAt":-5,"diff":"+x","filename":"a.nix","hash":"h","id":-1,)"
          R"("lineCount":1,"ownSummaryId":42}],"cleanHead":true,"deletions":1,"diff":"+x",)"
          R"("files":[{"changeType":"renamed","path":"a.nix"}],"headCommitHash":"abc"})"),
      golden("GitStatus without changes", GitStatus{}, kEmptyStatus, kEmptyStatusSorted),
      golden("FileDiffContents", FileDiffContents{"old\n", "new\n"}, R"({"original":"old\n","modified":"new\n"})",
             R"({"modified":"new\n","original":"old\n"})"),
      golden("CommitResult", CommitResult{"abc"}, R"({"hash":"abc"})", R"({"hash":"abc"})"),
      golden("Commit", Commit{1, "c", "t", std::nullopt, 10},
             R"({"id":1,"hash":"c","treeHash":"t","message":null,"createdAt":10})",
             R"({"createdAt":10,"hash":"c","id":1,"message":null,"treeHash":"t"})"),
      golden("ChangeSummary with table defaults", ChangeSummary{},
             R"({"id":0,"title":"","description":"","status":"QUEUED","createdAt":0})",
             R"({"createdAt":0,"description":"","id":0,"status":"QUEUED","title":""})"),
      golden(
          "ChangeWithSummary", ChangeWithSummary{2, "h", "f", "d", 3, 4, std::nullopt, "T", "D"},
          R"({"id":2,"hash":"h","filename":"f","diff":"d","lineCount":3,"createdAt":4,"ownSummaryId":null,"title":"T","description":"D"})",
          R"({"createdAt":4,"description":"D","diff":"d","filename":"f","hash":"h","id":2,"lineCount":3,"ownSummaryId":null,"title":"T"})"),
      golden(
          "SemanticChangeMap",
          SemanticChangeMap{{SemanticChangeGroup{ChangeSummary{5, "T", "D", "DONE", 6}, {}}}, {}, {"u1"}},
          R"({"groups":[{"summary":{"id":5,"title":"T","description":"D","status":"DONE","createdAt":6},"changes":[]}],"singles":[],"unsummarizedHashes":["u1"]})",
          R"({"groups":[{"changes":[],"summary":{"createdAt":6,"description":"D","id":5,"status":"DONE","title":"T"}}],"singles":[],"unsummarizedHashes":["u1"]})"),
      golden(
          "HistoryItem", HistoryItem{"h", std::nullopt, 1, true, false, false, 2, {}, {}, {}, {}, {}, {}, false, false},
          R"({"hash":"h","message":null,"createdAt":1,"isBuilt":true,"isBase":false,"isExternal":false,"fileCount":2,)"
          R"("commit":null,"changeMap":null,"unsummarizedHashes":[],"rawChanges":[],"originMessage":null,"originHash":null,)"
          R"("isOrphanedRestore":false,"isUndone":false})",
          R"({"changeMap":null,"commit":null,"createdAt":1,"fileCount":2,"hash":"h","isBase":false,"isBuilt":true,)"
          R"("isExternal":false,"isOrphanedRestore":false,"isUndone":false,"message":null,"originHash":null,)"
          R"("originMessage":null,"rawChanges":[],"unsummarizedHashes":[]})"),
      golden("HistoryPage empty", HistoryPage{}, R"({"items":[],"total":0,"hasMore":false})",
             R"({"hasMore":false,"items":[],"total":0})"),
      golden("FileEdit", FileEdit{"p", "s", "r"}, R"({"path":"p","search":"s","replace":"r"})",
             R"({"path":"p","replace":"r","search":"s"})"),
      golden("ThinkingEntry", ThinkingEntry{5, 1, "planning", "c"},
             R"({"timestampMs":5,"iteration":1,"category":"planning","content":"c"})",
             R"({"category":"planning","content":"c","iteration":1,"timestampMs":5})"),
      golden(
          "ToolCallRecord", ToolCallRecord{6, 2, "read_file", "a", "r", true},
          R"({"timestampMs":6,"iteration":2,"tool":"read_file","argsSummary":"a","resultSummary":"r","success":true})",
          R"({"argsSummary":"a","iteration":2,"resultSummary":"r","success":true,"timestampMs":6,"tool":"read_file"})"),
      golden(
          "Evolution", sample_evolution(),
          R"({"id":"e1","createdAt":100,"state":"limitReached","prompt":"p","edits":[],"commitHash":null,"summary":"s",)"
          R"("messages":[{"content":"hi","role":"user"}],"thinking":[],"toolCalls":[],"totalTokens":4294967295,)"
          R"("iterations":3,"buildAttempts":1,"changesSummary":null,"suggestedCommitMessage":null})",
          R"({"buildAttempts":1,"changesSummary":null,"commitHash":null,"createdAt":100,"edits":[],"id":"e1",)"
          R"("iterations":3,"messages":[{"content":"hi","role":"user"}],"prompt":"p","state":"limitReached",)"
          R"("suggestedCommitMessage":null,"summary":"s","thinking":[],"toolCalls":[],"totalTokens":4294967295})"),
      golden(
          "EvolveSession default", EvolveSession{},
          R"({"evolutionId":null,"currentChangesetId":null,"backupBranch":null,"rollbackBranch":null,"rollbackStorePath":null,"rollbackChangesetId":null,"lastEvolutionState":null})",
          R"({"backupBranch":null,"currentChangesetId":null,"evolutionId":null,"lastEvolutionState":null,"rollbackBranch":null,"rollbackChangesetId":null,"rollbackStorePath":null})"),
      golden(
          "EvolveState", project_evolve_session(session, {}, false),
          R"({"evolutionId":3,"currentChangesetId":null,"committable":false,"backupBranch":"ravlin-evolve/x","rollbackBranch":null,)"
          R"("rollbackStorePath":null,"rollbackChangesetId":null,"step":"evolve","lastEvolutionState":"generated"})",
          R"({"backupBranch":"ravlin-evolve/x","committable":false,"currentChangesetId":null,"evolutionId":3,)"
          R"("lastEvolutionState":"generated","rollbackBranch":null,"rollbackChangesetId":null,"rollbackStorePath":null,"step":"evolve"})"),
      golden("EvolveState of the default session", project_evolve_session(EvolveSession{}, {}, false), kBeginState,
             kBeginStateSorted),
      golden("EvolveCancelResult", EvolveCancelResult{true, "Cancellation requested"},
             R"({"ok":true,"message":"Cancellation requested"})", R"({"message":"Cancellation requested","ok":true})"),
      golden("EvolutionTelemetry", kTelemetry, kTelemetryText, kTelemetrySorted),
      golden(
          "EvolutionResult",
          EvolutionResult{{}, {}, project_evolve_session(EvolveSession{}, {}, false), {}, kTelemetry},
          R"({"changeMap":{"groups":[],"singles":[],"unsummarizedHashes":[]},"gitStatus":)" + kEmptyStatus +
              R"(,"evolveState":)" + kBeginState + R"(,"conversationalResponse":null,"telemetry":)" + kTelemetryText +
              "}",
          R"({"changeMap":{"groups":[],"singles":[],"unsummarizedHashes":[]},"conversationalResponse":null,"evolveState":)" +
              kBeginStateSorted + R"(,"gitStatus":)" + kEmptyStatusSorted + R"(,"telemetry":)" + kTelemetrySorted +
              "}"),
      golden("EvolutionFailureResult without status", EvolutionFailureResult{"boom", std::nullopt, kTelemetry},
             R"({"error":"boom","gitStatus":null,"telemetry":)" + kTelemetryText + "}",
             R"({"error":"boom","gitStatus":null,"telemetry":)" + kTelemetrySorted + "}"),
      golden("EvolveEvent start", start,
             R"({"raw":"Starting","summary":"Starting","eventType":"start","iteration":null,"timestampMs":0})",
             R"({"eventType":"start","iteration":null,"raw":"Starting","summary":"Starting","timestampMs":0})"),
      golden(
          "EvolveEvent structural edit", editing,
          R"({"raw":"r","summary":"s","eventType":"editing","iteration":2,"timestampMs":1500,"detail":{"type":"edit",)"
          R"("file":"flake.nix","action":{"add":{"path":"environment.systemPackages","values":["git"]}}}})",
          R"({"detail":{"action":{"add":{"path":"environment.systemPackages","values":["git"]}},"file":"flake.nix",)"
          R"("type":"edit"},"eventType":"editing","iteration":2,"raw":"r","summary":"s","timestampMs":1500})"),
      golden(
          "EvolveEvent complete", complete,
          R"({"raw":"done","summary":"Done","eventType":"complete","iteration":4,"timestampMs":9000,"telemetry":)" +
              kTelemetryText + R"(,"conversationalResponse":"Hello"})",
          R"({"conversationalResponse":"Hello","eventType":"complete","iteration":4,"raw":"done","summary":"Done","telemetry":)" +
              kTelemetrySorted + R"(,"timestampMs":9000})"),
  };
}

TEST(Records, GoldenForms) {
  // The loop uses EXPECT checks, so one wrong record doesn't hide the others; each failure prints
  // the record's name.
  for (const auto& g : goldens()) {
    // The first two checks run the writers. The third below compares only the two expected
    // strings, so when it alone fails the mistake is in the table and not in a record's writer.
    EXPECT_EQ(g.compact(), g.expected_compact) << g.name;
    EXPECT_EQ(g.sorted(), g.expected_sorted) << g.name;
    // The sorted form is the compact form with its keys sorted at every depth.
    EXPECT_EQ(wire::dump(nlohmann::json::parse(g.expected_compact)), g.expected_sorted) << g.name;
  }
}

// Covers the detail kinds on their own, outside an event. Each object starts with its "type" tag,
// followed by the fields of that kind.
TEST(Records, EventDetails) {
  using D = EvolveEventDetail;
  // Absent values inside a detail are written as null, unlike an absent detail on an event: an
  // edit with no action gives "action":null, and a question without choices gives "choices":null.
  // With choices a and b the same key holds ["a","b"].
  const struct {
    EvolveEventDetail detail;
    std::string text;
  } cases[] = {
      {D{D::Thinking{"planning", "t"}}, R"({"type":"thinking","category":"planning","text":"t"})"},
      {D{D::ToolCall{"read_file", nlohmann::json::parse(R"({"path":"a"})")}},
       R"({"type":"toolCall","tool":"read_file","args":{"path":"a"}})"},
      {D{D::SearchPackages{"git", {"git", "gitFull"}}},
       R"({"type":"searchPackages","query":"git","found":["git","gitFull"]})"},
      {D{D::Edit{"a.nix", std::nullopt}}, R"({"type":"edit","file":"a.nix","action":null})"},
      {D{D::Build{true, 2, "ok"}}, R"({"type":"build","pass":true,"attempt":2,"output":"ok"})"},
      {D{D::BuildOutput{"line\n"}}, R"({"type":"buildOutput","chunk":"line\n"})"},
      {D{D::StreamDelta{"he"}}, R"({"type":"streamDelta","text":"he"})"},
      {D{D::StreamReset{}}, R"({"type":"streamReset"})"},
      {D{D::Narration{"n"}}, R"({"type":"narration","text":"n"})"},
      {D{D::Progress{100, 750000, 3, 25}},
       R"({"type":"progress","tokens":100,"budget":750000,"iteration":3,"limit":25})"},
      {D{D::Question{"Continue?", std::nullopt, QuestionKind::Checkpoint}},
       R"({"type":"question","text":"Continue?","choices":null,"kind":"checkpoint"})"},
      {D{D::Question{"Which?", std::vector<std::string>{"a", "b"}, QuestionKind::Agent}},
       R"({"type":"question","text":"Which?","choices":["a","b"],"kind":"agent"})"},
      {D{D::Answered{"yes"}}, R"({"type":"answered","text":"yes"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_text(c.detail), c.text);
    // The expected sorted text is derived by parsing the compact one, so a new case needs only one
    // string. Nested objects, such as the args of a tool call, are sorted by the same step.
    EXPECT_EQ(wire::to_sorted_text(c.detail), wire::dump(nlohmann::json::parse(c.text)));
  }
  // A stream reset travels as a "streamDelta" event whose detail holds only its type.
  EvolveEvent reset{"", "", EvolveEventType::StreamDelta, 1, 10, D{D::StreamReset{}}, {}, {}};
  // The event type alone doesn't tell a reset from a text delta; a reader has to look at the
  // detail's "type". The empty raw and summary are kept as "", while the unset telemetry and
  // response are left out.
  EXPECT_EQ(
      wire::to_text(reset),
      R"({"raw":"","summary":"","eventType":"streamDelta","iteration":1,"timestampMs":10,"detail":{"type":"streamReset"}})");
}

// An action is an object with a single key that names its kind, and the fields sit one level below
// it. There is no "type" field as in the event details.
TEST(Records, FileEditActions) {
  using A = FileEditAction;
  // The value of a set is any JSON, and null is a real value that must be written, not dropped. An
  // empty attribute set gives {} and not null. Attributes come out in key order whatever order
  // they were given in: b then a is written as a then b.
  const struct {
    FileEditAction action;
    std::string text;
  } cases[] = {
      {A{A::Add{"environment.systemPackages", {"git"}}},
       R"({"add":{"path":"environment.systemPackages","values":["git"]}})"},
      {A{A::Remove{"p", {"x", "y"}}}, R"({"remove":{"path":"p","values":["x","y"]}})"},
      {A{A::Set{"system.defaults.dock.autohide", nullptr}},
       R"({"set":{"path":"system.defaults.dock.autohide","value":null}})"},
      {A{A::Set{"p", true}}, R"({"set":{"path":"p","value":true}})"},
      {A{A::SetAttrs{"p", {}}}, R"({"setAttrs":{"path":"p","attrs":{}}})"},
      {A{A::SetAttrs{"p", {{"b", 1}, {"a", "x"}}}}, R"({"setAttrs":{"path":"p","attrs":{"a":"x","b":1}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_text(c.action), c.text);
  // The debug form differs from the JSON: the kind is written as Add instead of "add", field names
  // are unquoted, and braces and colons are followed by spaces.
  EXPECT_EQ(wire::debug_text(A{A::Add{"p", {"x"}}}), R"(Add { path: "p", values: ["x"] })");
  EXPECT_EQ(wire::debug_text(A{A::SetAttrs{"p", {{"k", 1}}}}), R"(SetAttrs { path: "p", attrs: {"k": 1} })");
}

// At the top level an absent map is the bare text null, while a map that is present but empty is
// an object with three empty lists. A reader can therefore tell the two apart.
TEST(Records, EventPayloadOfAnAbsentChangeMapIsNull) {
  EXPECT_EQ(wire::to_text(std::optional<SemanticChangeMap>()), "null");
  EXPECT_EQ(wire::to_text(std::optional<SemanticChangeMap>(SemanticChangeMap{})),
            R"({"groups":[],"singles":[],"unsummarizedHashes":[]})");
}

TEST(Records, HistoryPageHasMore) {
  // The rows fit the rule that more items exist when offset + items < total. With 2 items at
  // offset 0 of 3, 2 < 3 gives true; at offset 1, 3 < 3 gives false. The last row gives 40 < 100,
  // so true, and the empty history gives 0 < 0, so false.
  const struct {
    std::size_t items;
    std::uint64_t offset, total;
    bool has_more;
  } cases[] = {{0, 0, 0, false}, {2, 0, 3, true}, {2, 1, 3, false}, {1, 2, 3, false}, {20, 20, 100, true}};
  for (const auto& c : cases) {
    // The items are default-built; only how many there are matters here. The count is that of the
    // items actually returned, not of a requested page size.
    const HistoryPage page = make_history_page(std::vector<HistoryItem>(c.items), c.offset, c.total);
    EXPECT_EQ(page.has_more, c.has_more) << c.items << " " << c.offset << " " << c.total;
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.items.size(), c.items);
  }
}

// Changes one field at a time, at different depths, and expects each change to break equality. b
// is assigned from a again before each further change, so an inequality can't be left over from
// the step before.
TEST(Records, EqualityAndCopies) {
  const GitStatus a = full_status();
  GitStatus b = a;
  EXPECT_EQ(a, b);
  // Reaches into a list element. It also shows that the copy is deep: if a and b shared their
  // changes, clearing the id through b would clear it in a too, and the two would still be equal.
  b.changes[0].own_summary_id.reset();
  EXPECT_NE(a, b);
  b = a;
  b.branch.reset();
  EXPECT_NE(a, b);
  b = a;
  b.files[0].change_type = ChangeType::New;
  EXPECT_NE(a, b);

  ChangeWithSummary x{1, "h1", "f", "d", 1, 1, std::nullopt, "", ""};
  ChangeWithSummary y = x;
  // From here x and y differ in nothing but the hash, so the next check depends on that field
  // being compared.
  y.hash = "h2";
  // The order of singles counts: the same two changes swapped make a different map. The extra
  // parentheses are needed because the preprocessor would otherwise split the macro's arguments at
  // the commas inside the braces.
  EXPECT_NE((SemanticChangeMap{{}, {x, y}, {}}), (SemanticChangeMap{{}, {y, x}, {}}));
  EXPECT_EQ((SemanticChangeMap{{}, {x, y}, {}}), (SemanticChangeMap{{}, {x, y}, {}}));
}

TEST(Records, DebugTexts) {
  // Debug texts use the C++ field names, so created_at here is createdAt in the JSON. The default
  // status is "QUEUED", not an empty string.
  EXPECT_EQ(wire::debug_text(ChangeSummary{}),
            R"(ChangeSummary { id: 0, title: "", description: "", status: "QUEUED", created_at: 0 })");
  // Enum values print as the bare enumerator name, unlike the JSON text, where the same state is
  // "limitReached".
  EXPECT_EQ(wire::debug_text(EvolutionState::LimitReached), "LimitReached");
  EXPECT_EQ(wire::debug_text(EvolveStep::ManualCommit), "ManualCommit");
  EXPECT_EQ(wire::debug_text(SemanticChangeMap{}),
            "SemanticChangeMap { groups: [], singles: [], unsummarized_hashes: [] }");
  // Only fragments of this long text are checked, so a change deep in a nested record needn't
  // break it. starts_with fixes change_map as the first field; the other fragments begin with ", "
  // and so match only after an earlier field. A default result has telemetry in state Pending.
  const std::string result = wire::debug_text(EvolutionResult{});
  EXPECT_TRUE(result.starts_with("EvolutionResult { change_map: SemanticChangeMap { groups: [], "));
  EXPECT_NE(result.find(", git_status: GitStatus { files: [], branch: None, "), std::string::npos);
  EXPECT_NE(result.find(", evolve_state: EvolveState { evolution_id: None, "), std::string::npos);
  EXPECT_NE(result.find(", conversational_response: None, telemetry: EvolutionTelemetry { state: Pending, "),
            std::string::npos);
  // Optionals print as Some(...) or None: branch is Some("main") here and None in the default
  // result above. Nested records print in full with their type names, all on one line.
  EXPECT_EQ(wire::debug_text(full_status()),
            R"(GitStatus { files: [GitFileStatus { path: "a.nix", change_type: Renamed }], branch: Some("main"), )"
            R"(diff: "+x", additions: 3, deletions: 1, head_commit_hash: Some("abc"), clean_head: true, )"
            R"(changes: [Change { id: -1, hash: "h", filename: "a.nix", diff: "+x", line_count: 1, created_at: -5, )"
            R"(own_summary_id: Some(42) }] })");
}

}  // namespace
}  // namespace ravlin::shared_types
