/*
 * Checks the account state that the app keeps in two places, the legacy key-value store and the
 * secret files, and the answers derived from it. The tests write single keys or call
 * persist_web_session, then read the result back through status, require_credentials, device_name
 * or require_github_client. Two sign-ins can be stored side by side, one for the web account with
 * its device key and one for sync with its signing secret, and much of the checking is about which
 * one counts.
 */
#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include "state/preferences.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/sync_fixture.hpp"

namespace ravlin::sync {
namespace {

using shared_types::AuthAccount;
using shared_types::AuthStatus;
using testing::AccountFixture;
namespace legacy_kv = storage::legacy_kv;
namespace secrets = storage::secrets;

TEST(AccountState, SetServerUrlValidatesTrimsAndStores) {
  AccountFixture a;
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // nothing: refused with `error`
    std::string error;
  } cases[] = {
      {"  https://sync.example.com/ ", "https://sync.example.com", ""},
      {"https://sync.example.com/base///", "https://sync.example.com/base", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://localhost", "http://localhost", ""},
      {"   ", std::nullopt, "Server URL cannot be empty"},
      {"ftp://sync.example.com", std::nullopt, "Server URL must start with http:// or https://"},
      {"HTTPS://sync.example.com", std::nullopt, "Server URL must start with http:// or https://"},
      {"sync.example.com", std::nullopt, "Server URL must start with http:// or https://"},
      {"http://sync.example.com", std::nullopt, "Server URL must use https:// (http:// only for this machine)"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row stored; otherwise the refused rows could not show that nothing
    // was written.
    ASSERT_TRUE(legacy_kv::delete_legacy_key(a.app(), "syncServerUrl"));
    auto result = set_server_url(a.app(), c.input);
    if (c.stored) {
      ASSERT_TRUE(result) << c.input << ": " << result.error().full_message();
      EXPECT_EQ(result->server_url, *c.stored);
      EXPECT_EQ(legacy_kv::get_legacy_string(a.app(), "syncServerUrl").value(), *c.stored);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(legacy_kv::get_legacy_string(a.app(), "syncServerUrl").value(), std::nullopt);
    }
  }
}

// A web account with its device key wins over a complete sync sign-in, and neither counts with its
// secret missing. The flag before the last member needs the device key and a web server, but no
// web account, as the last row shows. The last member names the web account even when its key is
// gone and the sync account is the active one.
TEST(AccountState, TheSnapshotOfEachState) {
  const AuthAccount web{"web-1", "web@example.com"};
  const AuthAccount sync_account{"acct-42", "dev@example.com"};
  struct Case {
    std::string name;
    // Switches for what is stored or configured before the snapshot is taken. sync_keys covers the
    // account id, the e-mail and the key id together, while the secret has its own switch.
    bool web_account, device_key, sync_keys, sync_secret, web_server;
    AuthStatus expected;
  } cases[] = {
      {"nothing", false, false, false, false, true, {false, {}, {}, "", false, {}}},
      {"web account and key", true, true, false, false, true, {true, web, {}, "", true, web}},
      {"web account and key, no web server", true, true, false, false, false, {true, web, {}, "", false, web}},
      {"web account and key win over sync", true, true, true, true, true, {true, web, {}, "", true, web}},
      {"sync account and secret", false, false, true, true, true, {true, sync_account, "key-7", "", false, {}}},
      {"sync keys without secret", false, false, true, false, true, {false, {}, {}, "", false, {}}},
      {"web account without key", true, false, true, true, true, {true, sync_account, "key-7", "", false, web}},
      {"key without web account", false, true, false, false, true, {false, {}, {}, "", true, {}}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so no key of an earlier row can leak into the next.
    AccountFixture a;
    if (c.web_server) a.fx.env.set("VITE_SERVER_URL", "https://web.example.com");
    if (c.web_account) {
      ASSERT_TRUE(persist_web_session(a.app(), {"dk", "web-1", "web@example.com"}));
    }
    // Has to follow persist_web_session, which stores the key together with the account; deleting
    // it afterwards is how a web account without a key comes about.
    if (!c.device_key) {
      ASSERT_TRUE(secrets::delete_secret_pref(a.app(), secrets::kRavlinDeviceApiKey));
    }
    if (c.device_key && !c.web_account) {
      ASSERT_TRUE(secrets::set_secret_pref(a.app(), secrets::kRavlinDeviceApiKey, "dk"));
    }
    if (c.sync_keys) {
      ASSERT_TRUE(legacy_kv::set_legacy_string(a.app(), "syncAccountId", "acct-42"));
      ASSERT_TRUE(legacy_kv::set_legacy_string(a.app(), "syncAccountEmail", "dev@example.com"));
      ASSERT_TRUE(legacy_kv::set_legacy_string(a.app(), "syncKeyId", "key-7"));
    }
    if (c.sync_secret) {
      ASSERT_TRUE(secrets::set_secret_pref(a.app(), secrets::kRavlinSyncSecret, "s"));
    }
    AuthStatus expected = c.expected;
    // No address is stored in these rows, so status must report the built-in one. The table leaves
    // the member empty and it is filled in here.
    expected.server_url = std::string(built_in_server_url());
    auto status_now = status(a.app());
    ASSERT_TRUE(status_now) << c.name << ": " << status_now.error().full_message();
    EXPECT_EQ(*status_now, expected) << c.name;
    auto creds = require_credentials(a.app());
    // Depends on the sync sign-in alone: in the row where the web account wins, the signing
    // credentials are still available.
    EXPECT_EQ(creds.has_value(), c.sync_keys && c.sync_secret) << c.name;
    if (!creds) {
      EXPECT_EQ(creds.error().message(), "Not signed in to a ravlin account");
    }
  }
}

// Fills both sign-ins and the server address first, so that each removal is seen on something that
// was there. The address must survive, and a second sign-out on the emptied state must succeed
// too.
TEST(AccountState, SignOutRemovesEverythingButTheServerAddress) {
  AccountFixture a;
  ASSERT_TRUE(set_server_url(a.app(), "https://sync.example.com"));
  ASSERT_TRUE(persist_web_session(a.app(), {"device-key", "web-1", "web@example.com"}));
  ASSERT_TRUE(secrets::set_secret_pref(a.app(), secrets::kRavlinSyncSecret, "signing"));
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(a.app(), "syncAccountId", "a"));
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(a.app(), "syncAccountEmail", "e"));
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(a.app(), "syncKeyId", "k"));
  // Proves that the path is the right one; without this, the later check for a missing file would
  // pass on a misspelt name.
  ASSERT_TRUE(std::filesystem::exists(a.secret_file("ravlinDeviceApiKey")));

  auto out = sign_out(a.app());
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_EQ(*out, (AuthStatus{false, {}, {}, "https://sync.example.com", false, {}}));
  EXPECT_FALSE(std::filesystem::exists(a.secret_file("ravlinDeviceApiKey")));
  EXPECT_FALSE(std::filesystem::exists(a.secret_file("ravlinSyncSecret")));
  for (auto key : {"webAccountId", "webAccountEmail", "syncAccountId", "syncAccountEmail", "syncKeyId"}) {
    EXPECT_EQ(legacy_kv::get_value(a.app(), key).value(), std::nullopt) << key;
  }
  // Nothing stored: no error either.
  ASSERT_TRUE(sign_out(a.app()));
}

// Only an empty host attribute falls back to the default. The text is not trimmed, so two spaces
// come back as two spaces.
TEST(AccountState, DeviceNameIsTheHostAttributeOrTheDefault) {
  AccountFixture a;
  EXPECT_EQ(device_name(a.app()), "ravlin-desktop");
  for (std::string host : {"", "  ", "studio"}) {
    ASSERT_TRUE(state::preferences::write(a.app(), [&](shared_types::GlobalPreferences& p) { p.host_attr = host; }));
    EXPECT_EQ(device_name(a.app()), host.empty() ? "ravlin-desktop" : host);
  }
  // No preferences at all.
  ravlin::testing::StateFixture bare;
  // This fixture never had its managed state registered, and the name must still come back without
  // an error.
  EXPECT_EQ(device_name(bare.app), "ravlin-desktop");
}

// With both missing, the message about the key comes first. The variable is set between calls on
// the same app, so it has to be read at each call and not once at the start.
TEST(AccountState, RequireGithubClientNeedsTheDeviceKeyThenTheWebServer) {
  AccountFixture a;
  auto client = require_github_client(a.app());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Create or sign in to your ravlin account below, then connect GitHub");
  ASSERT_TRUE(secrets::set_secret_pref(a.app(), secrets::kRavlinDeviceApiKey, "dk"));
  client = require_github_client(a.app());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "ravlin web server URL not configured (VITE_SERVER_URL)");
  a.fx.env.set("VITE_SERVER_URL", "https://web.example.com/app/");
  client = require_github_client(a.app());
  ASSERT_TRUE(client) << client.error().full_message();
  // The base address keeps the path and loses the trailing slash, while the origin is cut down to
  // scheme and host.
  EXPECT_EQ(client->base_url(), "https://web.example.com/app");
  EXPECT_EQ(client->origin(), "https://web.example.com");
}

}  // namespace
}  // namespace ravlin::sync
