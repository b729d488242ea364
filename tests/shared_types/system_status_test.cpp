// Build, installation and permission status records: their written forms,
// where an absent instruction is left out, and their descriptions.

#include <gtest/gtest.h>

#include "record_checks.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::shared_types {
namespace {

// Each expect_forms call pairs one record with two texts: its keys in declaration order, then the
// same pairs sorted by key. Both are compared as exact text, so reordering a field changes the
// first form and renaming a key changes both.
TEST(SystemStatus, WrittenForms) {
  // A default record still writes every key: the flag is false and the five values without content
  // appear as null rather than being dropped.
  checks::expect_forms(
      RebuildStatus{},
      R"({"isRunning":false,"success":null,"exitCode":null,"errorType":null,"errorMessage":null,"systemUntouched":null})",
      R"({"errorMessage":null,"errorType":null,"exitCode":null,"isRunning":false,"success":null,"systemUntouched":null})");
  // The initializer is positional, so its values follow the field order of the record. Exit code
  // -2 must keep its sign on the way out.
  checks::expect_forms(RebuildStatus{false, false, -2, "etc_clobber", "refusing to overwrite /etc/zshrc", true},
                       R"({"isRunning":false,"success":false,"exitCode":-2,"errorType":"etc_clobber",)"
                       R"("errorMessage":"refusing to overwrite /etc/zshrc","systemUntouched":true})",
                       R"({"errorMessage":"refusing to overwrite /etc/zshrc","errorType":"etc_clobber","exitCode":-2,)"
                       R"("isRunning":false,"success":false,"systemUntouched":true})");
  checks::expect_forms(
      NixInstallState{},
      R"({"installed":null,"darwinRebuildAvailable":null,"installing":false,"installPhase":null,"prefetching":false,"lastError":null})",
      R"({"darwinRebuildAvailable":null,"installPhase":null,"installed":null,"installing":false,"lastError":null,"prefetching":false})");
  // Only the flag and the phase are set, which shows that the remaining fields keep writing their
  // defaults. The phase constant is copied into a string and must come out as its exact wire text.
  NixInstallState installing;
  installing.installing = true;
  installing.install_phase = std::string(kInstallPhaseWaitingForInstaller);
  EXPECT_EQ(
      wire::to_text(installing),
      R"({"installed":null,"darwinRebuildAvailable":null,"installing":true,"installPhase":"waiting-for-installer",)"
      R"("prefetching":false,"lastError":null})");

  // The two booleans are positional: true is required and false is canRequestProgrammatically.
  // Swapping those fields in the struct would still compile, and only the texts below would show
  // it.
  Permission fda{"full-disk-access",        "Full Disk Access", "Reads your settings.", true, false,
                 PermissionStatus::Pending, std::nullopt};
  checks::expect_forms(
      fda,
      R"({"id":"full-disk-access","name":"Full Disk Access","description":"Reads your settings.","required":true,)"
      R"("canRequestProgrammatically":false,"status":"pending"})",
      R"({"canRequestProgrammatically":false,"description":"Reads your settings.","id":"full-disk-access",)"
      R"("name":"Full Disk Access","required":true,"status":"pending"})");
  // Unlike the null values of the records above, a missing instruction removes its key: the text
  // for fda ends at status, while this copy gains a seventh key.
  Permission with_steps = fda;
  with_steps.status = PermissionStatus::Granted;
  with_steps.instructions = "Open System Settings.";
  EXPECT_EQ(
      wire::to_text(with_steps),
      R"({"id":"full-disk-access","name":"Full Disk Access","description":"Reads your settings.","required":true,)"
      R"("canRequestProgrammatically":false,"status":"granted","instructions":"Open System Settings."})");
  EXPECT_EQ(wire::to_value(with_steps).size(), 7u);

  // The list holds the permission's own text, so both sides are built from fda. In the sorted form
  // the nested record has its keys sorted too, not just the outer one.
  checks::expect_forms(
      PermissionsState{{fda}, false, 1700000000},
      R"({"permissions":[)" + wire::to_text(fda) + R"(],"allRequiredGranted":false,"checkedAt":1700000000})",
      R"({"allRequiredGranted":false,"checkedAt":1700000000,"permissions":[)" + wire::to_sorted_text(fda) + "]}");
  // Null before the first check.
  EXPECT_EQ(wire::to_text(std::optional<PermissionsState>()), "null");

  // The written names are lower case, while the debug text further down keeps the enumerator's
  // spelling, as in "pending" against "Pending".
  const std::pair<PermissionStatus, std::string> statuses[] = {{PermissionStatus::Granted, "granted"},
                                                               {PermissionStatus::Denied, "denied"},
                                                               {PermissionStatus::Pending, "pending"},
                                                               {PermissionStatus::Unknown, "unknown"}};
  for (const auto& [status, text] : statuses) EXPECT_EQ(wire::to_text(status), "\"" + text + "\"");
  EXPECT_EQ(wire::debug_text(PermissionStatus::Pending), "Pending");
}

// Permission and PermissionStatus are looked up without being described directly, so describing
// PermissionsState has to register the types it refers to as well.
TEST(SystemStatus, Descriptions) {
  wire::TypeCollection types;
  wire::describe<PermissionsState>(types);
  wire::describe<RebuildStatus>(types);
  wire::describe<NixInstallState>(types);
  const auto* permission = types.find("Permission");
  ASSERT_NE(permission, nullptr);
  EXPECT_EQ(permission->doc, " Individual permission state.");
  // The optional flag must be set for instructions and clear for the other fields, matching the
  // one key that may be left out of the text.
  for (const auto& f : permission->fields) EXPECT_EQ(f.optional, f.key == "instructions") << f.key;
  // Fields are indexed in declaration order, so 6 is instructions and 5 is status. Inserting a
  // field earlier in the struct shifts these numbers.
  EXPECT_EQ(permission->fields[6].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::String)));
  EXPECT_EQ(permission->fields[5].type.reference.name, "PermissionStatus");
  const auto* status = types.find("PermissionStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->variants[1].doc, " Permission was checked and denied.");
  const auto* rebuild = types.find("RebuildStatus");
  ASSERT_NE(rebuild, nullptr);
  // Index 2 is exitCode, described as a nullable i32, which fits the negative code written above.
  EXPECT_EQ(rebuild->fields[2].type, wire::DataType::nullable(wire::DataType::integer("i32")));
  EXPECT_EQ(rebuild->fields[0].doc, " True while a rebuild stream is in flight.");
  const auto* state = types.find("PermissionsState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->fields[2].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Number)));
  // The list element refers to the id of the Permission entry found earlier, so the description
  // links to that type instead of repeating its fields.
  EXPECT_EQ(state->fields[0].type, wire::DataType::list(wire::DataType::reference_to(permission->id)));
}

}  // namespace
}  // namespace ravlin::shared_types
