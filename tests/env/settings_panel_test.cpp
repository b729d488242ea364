/*
 * Checks the developer-settings entry for the environment settings: its registration, its two
 * descriptions, and loading and setting values through it. Apart from the debug-text test, the
 * tests reach it through the configurable registry. Setting works on an observable that must first
 * be handed to the application; without one, loading answers with built-in defaults and setting
 * fails. A successful set replaces the whole value and sends an env_settings_changed event, which
 * a recording listener keeps for comparison. Field order matters throughout, because array
 * payloads, event text and several expectations go by position.
 */
#include "env/settings_panel.hpp"

#include <gtest/gtest.h>

#include "env_test_support.hpp"
#include "observable/observable.hpp"
#include "platform/events.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::env {
namespace {

using EnvObservable = observable::Observable<RavlinEnvSettings>;

// The members are built in the order written: the environment is cleared before the application
// exists, and the temporary directory is there before its path is used. They are destroyed in
// reverse, so the application goes before its folders.
struct PanelTest : ::testing::Test {
  testing_support::CleanEnv env;
  ravlin::testing::TempDir tmp;
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  const configurable::ConfigurableMeta* meta = configurable::registry().find("RavlinEnvSettings");

  // Listening starts before a test can manage an observable, so an event sent while it is being
  // set up would be counted too.
  PanelTest() { app.listen(events); }
  // The application and the test share one observable, so what meta->set writes can be read
  // through the returned pointer. Tests that need the unmanaged state simply do not call this.
  std::shared_ptr<EnvObservable> manage(RavlinEnvSettings initial) {
    auto obs = std::make_shared<EnvObservable>(EnvObservable(std::move(initial)).emit_to(app, "env_settings_changed"));
    app.manage(obs);
    return obs;
  }
};

TEST_F(PanelTest, EntryIsRegisteredFirst) {
  ASSERT_NE(meta, nullptr);
  // Compares addresses: the registry must hold the panel's own entry and not a copy of it.
  EXPECT_EQ(meta, &settings_panel::kMeta);
  EXPECT_EQ(meta->schema_file, "env.schema.json");
  EXPECT_EQ(configurable::registry().entries().front()->name, "RavlinEnvSettings");
  // The developer-settings set finds entries by their exact name only.
  EXPECT_EQ(configurable::set_value(app, "ravlinEnvSettings", wire::Value::object()).error().message(),
            "dev_config_set: unknown configurable: ravlinEnvSettings");
}

TEST_F(PanelTest, PanelDescription) {
  const auto schema = meta->schema();
  EXPECT_EQ(schema.name, "RavlinEnvSettings");
  EXPECT_EQ(schema.display_name, "Environment");
  EXPECT_TRUE(schema.description->starts_with(
      "Build-time deployment profile from apps/native/env.{development,release,e2e}.json \xE2\x80\x94 a checked-in "
      "public .env."));
  ASSERT_EQ(schema.fields.size(), 24u);
  int with_help = 0, booleans = 0;
  for (const auto& f : schema.fields) {
    // A bool adds 0 or 1, so these lines count the fields that have a help text and those that are
    // booleans.
    with_help += f.help.has_value();
    booleans += std::holds_alternative<configurable::FieldType::Boolean>(f.ty.value);
    if (auto* s = std::get_if<configurable::FieldType::String>(&f.ty.value)) {
      EXPECT_FALSE(s->multiline);
    }
  }
  EXPECT_EQ(with_help, 15);
  EXPECT_EQ(booleans, 5);
  // The fields are addressed by index here and below, so adding or moving one shifts these
  // expectations. A field without a help text has no "help" key at all, rather than null.
  EXPECT_EQ(
      wire::to_text(schema.fields[3]),
      R"({"key":"ravlinEnv","label":"Deployment environment","ty":{"kind":"string","multiline":false},"default":"prod"})");
  EXPECT_EQ(wire::to_text(schema.fields[5]),
            R"({"key":"disableUpdater","label":"Disable updater","ty":{"kind":"boolean"},"default":false})");
  EXPECT_EQ(schema.fields[16].help, schema.fields[15].help);
  EXPECT_EQ(schema.fields[19].default_value, std::string(config::kDefaultPosthogHost));
}

TEST_F(PanelTest, JsonSchemaKeyedByVariable) {
  const auto doc = meta->json_schema();
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(doc["title"], "Environment");
  EXPECT_EQ(doc["type"], "object");
  EXPECT_EQ(doc["additionalProperties"], true);
  EXPECT_EQ(doc.size(), 6u);
  ASSERT_EQ(doc["properties"].size(), 24u);
  // These nine have no help text and so no description, which agrees with the 15 of 24 fields
  // counted in PanelDescription. The properties are keyed by variable name, where the panel uses
  // keys such as disableUpdater.
  for (const char* bare :
       {"RAVLIN_ENV", "RAVLIN_VERSION", "RAVLIN_DISABLE_UPDATER", "VITE_RAVLIN_SKIP_PERMISSIONS",
        "DEBUG_SKIP_RESTORE_ALL", "OLLAMA_API_BASE", "VLLM_API_BASE", "VITE_POSTHOG_HOST", "VITE_RAVLIN_FILESYSTEM"}) {
    EXPECT_FALSE(doc["properties"][bare].contains("description")) << bare;
  }
  EXPECT_EQ(doc["properties"]["RAVLIN_DISABLE_UPDATER"],
            wire::Value::parse(R"({"type":"boolean","title":"Disable updater","default":false})"));
  EXPECT_EQ(
      doc["properties"]["VITE_SERVER_URL"],
      wire::Value::parse(
          R"({"type":"string","title":"Web server URL","default":"","description":"Better Auth / API origin for the ravlin web app."})"));

  // The schema file the build profiles name is this document.
  const std::string file = ravlin::testing::read_file(std::string(RAVLIN_SOURCE_DIR) +
                                                      "/resources/schemas/env.schema.json");
  // Compared byte for byte, including the indentation and the final line feed, so a change to a
  // field's title, default or help text must be carried into the file as well.
  EXPECT_EQ(file, wire::dump(doc, wire::Style::Pretty) + "\n");
}

TEST_F(PanelTest, LoadWithoutTheObservableGivesBuiltInDefaults) {
  ::setenv("RAVLIN_ENV", "staging", 1);
  // The variable set above has no effect: with no observable, load gives the built-in "prod" and
  // does not resolve the environment.
  const auto loaded = meta->load(app).value();
  EXPECT_EQ(loaded, wire::to_value(RavlinEnvSettings::defaults()));
  EXPECT_EQ(loaded["ravlinEnv"], "prod");
  EXPECT_EQ(loaded.size(), 24u);
  EXPECT_EQ(meta->set(app, wire::Value::object()).error().message(),
            "Configurable RavlinEnvSettings: env observable is not managed");
}

TEST_F(PanelTest, SetReplacesWithFreshlyResolvedValuesAndAlwaysAnnounces) {
  // Two fields are made to differ from the resolved values, so it can be seen that set starts from
  // a fresh resolve and not from the managed copy.
  RavlinEnvSettings edited = RavlinEnvSettings::resolve();
  edited.ollama_api_base = "http://127.0.0.1:9";
  edited.record_completions = true;
  auto obs = manage(edited);
  ::setenv("VLLM_API_BASE", "http://127.0.0.1:8000", 1);

  // An empty object names no field, so all of them are resolved anew. VLLM_API_BASE was changed
  // after the observable was made, and its new value must appear.
  ASSERT_TRUE(meta->set(app, wire::Value::object()));
  RavlinEnvSettings expected = RavlinEnvSettings::resolve();
  EXPECT_EQ(obs->get(), expected);  // earlier panel changes are gone
  EXPECT_EQ(expected.openai_compatible_api_base, "http://127.0.0.1:8000");
  // Exactly one event: managing the observable sent none, and the set sent one with the complete
  // settings.
  ASSERT_EQ(events->payloads("env_settings_changed").size(), 1u);
  EXPECT_EQ(events->payloads("env_settings_changed")[0], wire::to_text(expected));
  EXPECT_TRUE(events->payloads("env_settings_changed")[0].starts_with(R"({"viteServerUrl":)"));

  // Only one field given: that field, the rest resolved. Blanks are kept.
  ASSERT_TRUE(meta->set(app, wire::Value::parse(R"({"ollamaApiBase": "  http://x  ", "VITE_SERVER_URL": "y"})")));
  // Only this field changes. VITE_SERVER_URL is a variable name and not a field key, so it is
  // ignored without an error. The spaces stay, whereas a value from the environment would be
  // trimmed.
  expected.ollama_api_base = "  http://x  ";
  EXPECT_EQ(obs->get(), expected);
  // Equal again: still announced.
  ASSERT_TRUE(meta->set(app, wire::Value::parse(R"({"ollamaApiBase": "  http://x  "})")));
  // Three calls to set give three events, although the third left the value as it was.
  EXPECT_EQ(events->payloads("env_settings_changed").size(), 3u);

  // Array form, by position; shorter arrays resolve the rest.
  ASSERT_TRUE(meta->set(app, wire::Value::parse(R"(["http://a", "dsn"])")));
  // Elements 0 and 1 fill the first two fields. The base address given in the earlier call is
  // gone, since the fields not reached are resolved again.
  EXPECT_EQ(obs->get().vite_server_url, "http://a");
  EXPECT_EQ(obs->get().submitted_feedback_dsn, "dsn");
  EXPECT_EQ(obs->get().ollama_api_base, RavlinEnvSettings::resolve().ollama_api_base);

  // Loading gives the managed copy with sorted keys.
  const auto loaded = meta->load(app).value();
  // Sorting puts completionLogDir first here, while the event text keeps the declared order and
  // begins with viteServerUrl.
  EXPECT_EQ(loaded["viteServerUrl"], "http://a");
  EXPECT_EQ(wire::dump(loaded).find("{\"completionLogDir\""), 0u);
}

TEST_F(PanelTest, InvalidPayloadsChangeNothing) {
  auto obs = manage(RavlinEnvSettings::defaults());
  struct Case {
    const char* payload;
    const char* message;
  };
  // Every field in its place, and one element more.
  wire::Value elements = wire::Value::array();
  // Each element has the type its field expects, so the length is the only thing wrong: 24 fields
  // and one extra make 25.
  for (const auto& f : config::fields()) {
    elements.push_back(f.kind == config::FieldKind::Boolean ? wire::Value(false) : wire::Value(""));
  }
  elements.push_back("");
  const std::string array25 = wire::dump(elements);
  // Payload types are strict. The string "true", which the environment accepts for a boolean, is
  // refused here, and null does not stand for the default.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"disableUpdater": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"viteServerUrl": null})", "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct RavlinEnvSettings"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {array25, "invalid length 25, expected fewer elements in array"},
  };
  for (const auto& [payload, message] : cases) {
    SCOPED_TRACE(payload);
    auto r = meta->set(app, wire::Value::parse(payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Configurable RavlinEnvSettings: invalid payload: " + message);
  }
  // Checked after all the cases: a refused payload must leave the managed value untouched and send
  // no event, not even for fields that were valid.
  EXPECT_EQ(obs->get(), RavlinEnvSettings::defaults());
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(PanelTest, DebugTextHidesSecrets) {
  RavlinEnvSettings s;
  s.openai_api_key = "sk-live";
  // The key sits inside a longer address, so the check looks for that part of the text.
  s.sentry_dsn = "https://key@host/1";
  const std::string text = wire::debug_text(s);
  EXPECT_EQ(text.find("sk-live"), std::string::npos);
  EXPECT_EQ(text.find("key@host"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::env
