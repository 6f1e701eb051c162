// Runs inside a private D-Bus session with its own keyring daemon (see CMakeLists).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "support/test_support.h"

// The keyring entry whose stores fail ("" for none). The program's own keyring calls
// resolve to this definition in the test binary, which hands every other store to
// libsecret.
std::string failing_entry;

extern "C" SecretItem* secret_item_create_sync(SecretCollection* collection,
                                               const SecretSchema* schema, GHashTable* attributes,
                                               const gchar* label, SecretValue* value,
                                               SecretItemCreateFlags flags,
                                               GCancellable* cancellable, GError** error) {
  using Real = SecretItem* (*)(SecretCollection*, const SecretSchema*, GHashTable*, const gchar*,
                               SecretValue*, SecretItemCreateFlags, GCancellable*, GError**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "secret_item_create_sync"));
  const char* entry = static_cast<const char*>(g_hash_table_lookup(attributes, "username"));
  if (entry && failing_entry == entry) {
    g_set_error(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                "Cannot create an item in a locked collection");
    return nullptr;
  }
  return real(collection, schema, attributes, label, value, flags, cancellable, error);
}

namespace quillon {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

int count_items(const char* name) {
  std::string out =
      run(std::string("secret-tool search --all service quillon username ") + name + " 2>&1");
  int count = 0;
  for (size_t pos = 0; (pos = out.find("secret = ", pos)) != std::string::npos; ++pos) ++count;
  return count;
}

// One ordered scenario: the keyring starts empty for this process.
TEST(Credentials, KeyringLifecycle) {
  auto empty = load_credentials();
  ASSERT_FALSE(empty.ok());
  std::string text = empty.error().display();
  EXPECT_EQ(text.rfind("config error: Failed to load credentials: ", 0), 0u) << text;
  EXPECT_NE(
      text.find(" — No credentials saved. Open Settings and enter your broker username/password."),
      std::string::npos)
      << text;

  // A user name without a password: the second read fails with no hint.
  ASSERT_EQ(
      system("printf 'alice' | secret-tool store --label=q service quillon username username"), 0);
  auto half = load_credentials();
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().display().rfind("config error: Failed to load password from keyring: ", 0),
            0u);
  EXPECT_EQ(half.error().display().find("—"), std::string::npos);

  // Non-ASCII values round-trip; saving twice replaces, entries stay single.
  ASSERT_TRUE(save_credentials("jörg", "pässwörd ✓ \"x\"").ok());
  ASSERT_TRUE(save_credentials("zoë", "ñ-secret").ok());
  auto creds = load_credentials();
  ASSERT_TRUE(creds.ok()) << creds.error().display();
  EXPECT_EQ(creds->first, "zoë");
  EXPECT_EQ(creds->second, "ñ-secret");
  EXPECT_EQ(count_items("username"), 1);
  EXPECT_EQ(count_items("password"), 1);

  // The standard tool sees what we stored.
  EXPECT_EQ(run("secret-tool lookup service quillon username password"), "ñ-secret");
}

// A save that cannot store its new entry keeps the saved pair: the old entry is only
// removed once the new one is in.
TEST(Credentials, AFailedSaveKeepsTheSavedPair) {
  ASSERT_TRUE(save_credentials("carol", "old-pw").ok());
  struct Case {
    const char* failing;
    const char* error_start;
  } cases[] = {
      {"username", "config error: Failed to save username to keyring: "},
      {"password", "config error: Failed to save password to keyring: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    failing_entry = c.failing;
    Status saved = save_credentials("dave", "new-pw");
    failing_entry.clear();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display().rfind(c.error_start, 0), 0u) << saved.error().display();
    EXPECT_NE(saved.error().display().find("locked collection"), std::string::npos);
    auto creds = load_credentials();
    ASSERT_TRUE(creds.ok()) << creds.error().display();
    EXPECT_EQ(creds->first, "carol");
    EXPECT_EQ(creds->second, "old-pw");
    EXPECT_EQ(count_items("username"), 1);
    EXPECT_EQ(count_items("password"), 1);
  }
  // Once the keyring takes it, the new pair replaces the old one, which is gone.
  ASSERT_TRUE(save_credentials("dave", "new-pw").ok());
  EXPECT_EQ(run("secret-tool lookup service quillon username password"), "new-pw");
  EXPECT_EQ(count_items("password"), 1);
}

TEST(Credentials, LegacyFileCredentialsMoveIntoTheKeyring) {
  test::TempHome home;
  std::string path = home.path() + "/.config/quillon/config.toml";
  test::write_file(path,
                   "[broker]\nbase_url = \"https://h\"\nusername = \"bob\"\npassword = \"pw\"\n");
  auto c = Config::load();
  ASSERT_TRUE(c.ok());
  migrate_legacy_credentials(*c, path);
  EXPECT_FALSE(c->broker.username);
  EXPECT_FALSE(c->broker.password);
  std::string file = test::read_file(path);
  EXPECT_EQ(file.find("bob"), std::string::npos);
  EXPECT_EQ(file.find("pw"), std::string::npos);
  auto creds = load_credentials();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->first, "bob");
  EXPECT_EQ(creds->second, "pw");
}

// Re-runs this binary with no reachable session bus; the child checks the hint.
TEST(Credentials, NoSessionBusGivesTheBackendHint) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string out = run(std::string("env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "
                                    "QUILLON_NO_BUS_PROBE=1 ") +
                        self + " --gtest_filter=CredentialsProbe.NoBus 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(CredentialsProbe, NoBus) {
  if (!std::getenv("QUILLON_NO_BUS_PROBE"))
    GTEST_SKIP() << "run by NoSessionBusGivesTheBackendHint";
  auto r = load_credentials();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find(" — No keyring backend available. "), std::string::npos)
      << r.error().display();
  auto s = save_credentials("u", "p");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("config error: Failed to save username to keyring: ", 0), 0u);
}

// A process that will hold the password leaves no core behind when it crashes. Run in a
// child: the test binary itself stays debuggable.
TEST(Credentials, ProcessHoldingThePasswordLeavesNoCore) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Allow cores as far as the limits let us, in a scratch directory, so that only
    // the process's own flag stops one.
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    if (chdir(::testing::TempDir().c_str()) != 0) _exit(4);
    if (!forbid_core_dumps()) _exit(2);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(3);
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
}  // namespace quillon
