/*
 * Exercises a registry of settings records: the order in which it is walked, lookup by exact name,
 * and the functions that collect schemas, load values or set one through it. Fake supplies records
 * whose name comes back in each result, so a test can tell which record was called. Most tests
 * fill a local Registry by hand from nodes that point at such records. One looks at the global
 * registry, which static initializers have filled before main, and another adds from several
 * threads at once.
 */
#include "configurable/registry.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace ravlin::configurable {

namespace test_records {
// Defined in another source file; extern is needed because a const at namespace scope is otherwise
// private to its file. The test compares their addresses, so it must see the same objects and not
// copies.
extern const ConfigurableMeta kStaticA;
extern const ConfigurableMeta kStaticB;
}  // namespace test_records

namespace {

// A settings record stand-in: its value lives in managed state when the
// application manages it.
struct Managed {
  nlohmann::json value;
};

// The record holds plain function pointers, which cannot carry a name with them, so the name sits
// in a static member. N gives each record a separate class and thus its own name; two records with
// the same N would share one.
template <int N>
struct Fake {
  static inline std::string name;
  static ConfigurableSchema schema() { return ConfigurableSchema{name, name + " section", std::nullopt, {}}; }
  static nlohmann::json json_schema() { return {{"title", name}}; }
  static Result<nlohmann::json> load(const platform::AppHandle&) { return nlohmann::json{{"from", name}}; }
  static Result<void> set(const platform::AppHandle& app, const nlohmann::json& payload) {
    auto state = app.try_state<Managed>();
    if (!state) return fail("Configurable {}: env observable is not managed", name);
    // Keeps the record's name beside the payload, so a test sees both which record was called and
    // what it was handed.
    state->value = {{"set", name}, {"payload", payload}};
    return {};
  }
  static ConfigurableMeta meta(std::string n) {
    name = std::move(n);
    return ConfigurableMeta{name, "x.schema.json", &schema, &json_schema, &load, &set};
  }
};

std::vector<std::string_view> names(const Registry& reg) {
  std::vector<std::string_view> out;
  for (const auto* m : reg.entries()) out.push_back(m->name);
  return out;
}

TEST(Registry, WalkOrderIsFixedWhateverTheRegistrationOrder) {
  const auto env = Fake<1>::meta("RavlinEnvSettings");
  const auto prefs = Fake<2>::meta("UserPreferences");
  const auto other = Fake<3>::meta("Other");
  const auto later = Fake<4>::meta("Later");
  // Declared outside the blocks because both registries use them in turn; the first registry is
  // gone before n_prefs and n_env are added to the second.
  RegistryNode n_env{&env}, n_prefs{&prefs}, n_other{&other}, n_later{&later};
  {
    Registry reg;
    reg.add(n_other);
    reg.add(n_env);  // registered before the user preferences: still walked first
    reg.add(n_prefs);
    reg.add(n_later);
    // The environment settings come first and the user preferences second. The rest follow newest
    // first, so Later stands before Other although Other was added at the very start.
    EXPECT_EQ(names(reg), (std::vector<std::string_view>{"RavlinEnvSettings", "UserPreferences", "Later", "Other"}));
  }
  {
    Registry reg;
    reg.add(n_prefs);
    reg.add(n_env);
    EXPECT_EQ(names(reg), (std::vector<std::string_view>{"RavlinEnvSettings", "UserPreferences"}));
  }
}

TEST(Registry, StaticInitializersRegisterBeforeMain) {
  // Both entries of static_registration.cpp are there, newest first.
  const auto all = registry().entries();
  const auto a = std::find(all.begin(), all.end(), &test_records::kStaticA);
  const auto b = std::find(all.begin(), all.end(), &test_records::kStaticB);
  ASSERT_NE(a, all.end());
  ASSERT_NE(b, all.end());
  // B registered after A, so its position is the smaller one. Both were asserted to be present, as
  // a distance to end() would say nothing.
  EXPECT_LT(b - all.begin(), a - all.begin());
  EXPECT_EQ(registry().find("StaticRecordA"), &test_records::kStaticA);
}

TEST(Registry, ConsumersWalkFindAndReportUnknownNames) {
  const auto env = Fake<5>::meta("RavlinEnvSettings");
  const auto prefs = Fake<6>::meta("UserPreferences");
  RegistryNode n_env{&env}, n_prefs{&prefs};
  Registry reg;
  reg.add(n_prefs);
  reg.add(n_env);
  testing::TempDir tmp;
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});

  const auto schemas = all_schemas(reg);
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].name, "RavlinEnvSettings");
  EXPECT_EQ(schemas[1].name, "UserPreferences");
  EXPECT_EQ(all_schemas(reg), schemas);  // pure: equal on every call

  EXPECT_EQ(all_values(app, reg).value(), (nlohmann::json{{"RavlinEnvSettings", {{"from", "RavlinEnvSettings"}}},
                                                          {"UserPreferences", {{"from", "UserPreferences"}}}}));

  // Names are matched with their case: the lower-case form of a registered name is unknown.
  auto lower = set_value(app, "ravlinenvsettings", nlohmann::json::object(), reg);
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "dev_config_set: unknown configurable: ravlinenvsettings");

  auto unmanaged = set_value(app, "UserPreferences", nlohmann::json::object(), reg);
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().message(), "Configurable UserPreferences: env observable is not managed");

  auto state = std::make_shared<Managed>();
  app.manage(state);
  // The record looks for its state on each call, so managing it after the failed attempt is
  // enough; no new registration is needed.
  ASSERT_TRUE(set_value(app, "UserPreferences", nlohmann::json{{"maxIterations", 3}}, reg));
  EXPECT_EQ(state->value, (nlohmann::json{{"set", "UserPreferences"}, {"payload", {{"maxIterations", 3}}}}));
}

Result<nlohmann::json> failing_load(const platform::AppHandle&) { return fail("cannot write the value"); }

TEST(Registry, FirstFailingLoadFailsTheValuesCall) {
  auto env = Fake<7>::meta("RavlinEnvSettings");
  // Replaces the loader before the node is added, so the registry walks a record whose load fails
  // with a known text.
  env.load = &failing_load;
  RegistryNode node{&env};
  Registry reg;
  reg.add(node);
  testing::TempDir tmp;
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_EQ(all_values(app, reg).error().message(), "cannot write the value");
}

TEST(Registry, ConcurrentAddsAreAllKept) {
  const auto meta = Fake<8>::meta("Many");
  // One node for each add, all pointing at the same record. The vector has its full size from the
  // start, so the nodes stay where they are while threads add them.
  std::vector<RegistryNode> nodes(400, RegistryNode{&meta});
  Registry reg;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Steps of four split the nodes without overlap: thread 1 takes 1, 5, 9 up to 397. Each
      // thread adds 100, which makes 400.
      for (int i = t; i < 400; i += 4) {
        reg.add(nodes[static_cast<std::size_t>(i)]);
        (void)reg.entries();  // readers walk while others add
      }
    });
  }
  // Destroying a jthread joins it, so the count below is taken after the last add has finished.
  threads.clear();
  EXPECT_EQ(reg.entries().size(), 400u);
}

}  // namespace
}  // namespace ravlin::configurable
