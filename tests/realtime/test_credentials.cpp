// Where the service key comes from and where it may go.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include "realtime/credentials.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value clears the variable, while an empty array sets it to empty. had_ is kept because
  // qgetenv() returns an empty array in both cases. The name is stored as a pointer, so it must
  // outlive the scope.
  ScopedEnv(const char* name, const QByteArray* value) : name_(name) {
    had_ = qEnvironmentVariableIsSet(name);
    old_ = qgetenv(name);
    if (value) qputenv(name, *value);
    else qunsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) qputenv(name_, old_);
    else qunsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  QByteArray old_;
};

// Includes hidden files, where a fallback copy could sit; files that can't be opened are skipped.
bool tree_contains(const QString& dir, const QByteArray& needle) {
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) return true;
  }
  return false;
}

}  // namespace

TEST(Credentials, TheEnvironmentComesFirstAndIsTrimmed) {
  const QByteArray key = "  sk-env-1234 \n";
  ScopedEnv env("DASHSCOPE_API_KEY", &key);
  const ApiKeyLookup r = lookup_dashscope_api_key();
  EXPECT_EQ(r.key, QStringLiteral("sk-env-1234"));
  EXPECT_EQ(r.source, QStringLiteral("env"));
  EXPECT_EQ(load_dashscope_api_key(), QStringLiteral("sk-env-1234"));
}

TEST(Credentials, WithoutAKeyringThereIsNoKeyAndNothingIsStoredInTheClear) {
  // No session bus: no keyring service can answer.
  const QByteArray nowhere = "unix:path=/nonexistent/orvel-test-bus";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", &nowhere);
  // A key in the tester's own environment would answer first and hide the keyring failure.
  ScopedEnv no_key("DASHSCOPE_API_KEY", nullptr);
  orvel::test::ScopedAppData app;
  const QByteArray home = app.base().toLocal8Bit();
  // Home and configuration both point into the temporary folder, so a fallback file written there
  // falls inside the tree searched at the end.
  ScopedEnv home_env("HOME", &home);
  ScopedEnv xdg("XDG_CONFIG_HOME", &home);

  QElapsedTimer t;
  t.start();
  const KeyStoreResult stored = store_dashscope_api_key(QStringLiteral("sk-secret-5678"), 5000);
  EXPECT_FALSE(stored.ok);
  EXPECT_FALSE(stored.keyring_available);
  EXPECT_FALSE(stored.error.isEmpty());

  const ApiKeyLookup r = lookup_dashscope_api_key(5000);
  EXPECT_TRUE(r.key.isEmpty());
  EXPECT_TRUE(r.source.isEmpty());
  EXPECT_FALSE(r.error.isEmpty());
  // Covers the store and the lookup together: two calls that each used up 5000 ms would take 10000
  // and fail.
  EXPECT_LT(t.elapsed(), 9000);  // the wait is bounded, not stuck
  // No fallback file anywhere under the home or configuration folder.
  EXPECT_FALSE(tree_contains(app.base(), "sk-secret-5678"));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
