// The opt-in key file: which keys are refused, which files are not read (loose modes, links, other
// owners, giant or special files), how it is written (0600 before the first byte, whatever the
// umask), and the lookup order environment, keyring, file.
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "realtime/credentials.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::ScopedAppData;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// QCoreApplication keeps references to argc and argv, so both are static and live as long as it
// does. The first call builds it, and later calls return the same object, which is never deleted.
QCoreApplication* core_app() {
  static int argc = 1;
  static char name[] = "credentials_file_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return a;
}

// Leaves the key file as the only source that can answer: the environment key is cleared, the
// session bus address leads nowhere, and data supplies a scratch application folder for each test.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    core_app();
    had_env_ = qEnvironmentVariableIsSet(DASHSCOPE_KEY_ENV);
    old_env_ = qgetenv(DASHSCOPE_KEY_ENV);
    qunsetenv(DASHSCOPE_KEY_ENV);
    old_bus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test-bus");  // no keyring here
  }
  void TearDown() override {
    if (had_env_) qputenv(DASHSCOPE_KEY_ENV, old_env_);
    qputenv("DBUS_SESSION_BUS_ADDRESS", old_bus_);
  }
  QString path() const { return credentials_file_path(); }
  // Removes the old entry first, since it may be a link or a fifo, and sets the mode explicitly
  // because the mode at creation depends on the umask.
  void put(const QByteArray& bytes, mode_t mode) {
    QFile::remove(path());
    data.write_file(U("credentials"), bytes);
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode), 0);
  }
  ScopedAppData data;

 private:
  bool had_env_ = false;
  QByteArray old_env_, old_bus_;
};

}  // namespace

TEST(KeyRules, Refusals) {
  struct Case {
    QString key;
    bool ok;
  };
  const Case cases[] = {
      {U("sk-abc123"), true},           {U("  sk-abc123\n"), true},  // surrounding blanks are trimmed
      {U("sk-abc\n123"), false},        {U("sk-ä"), false},          {U("sk abc"), false},
      {QString(10240, QLatin1Char('a')), false}, {QString(256, QLatin1Char('a')), true},
      {QString(257, QLatin1Char('a')), false},   {U(""), false},      {U("sk-\x7f"), false},
  };
  // An empty refusal text means the key is accepted. The table pins the length limit from both
  // sides, 256 characters taken and 257 refused, and left(40) keeps the 10240-character key out of
  // a failure message.
  for (const Case& c : cases) EXPECT_EQ(api_key_refusal(c.key).isEmpty(), c.ok) << c.key.left(40).toStdString();
}

TEST_F(KeyFile, WrittenWithOwnerOnlyModeEvenAtUmaskZero) {
  // With umask 0 nothing is masked off, so a file created with the usual 0666 would stay open to
  // everyone; 0600 can then only come from the writer itself.
  const mode_t old = ::umask(0);
  QString error;
  const bool ok = write_credentials_file(U("sk-first"), &error);
  ::umask(old);
  // Checked only after the umask is back: it belongs to the whole process, and a failed ASSERT
  // returns at once.
  ASSERT_TRUE(ok) << error.toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(data.read_file(U("credentials")), QByteArray("{\"dashscope_api_key\":\"sk-first\"}\n"));
  EXPECT_EQ(read_credentials_file().key, U("sk-first"));

  // Replaced whole; no temporary file stays; the key is in no other file of the folder.
  ASSERT_TRUE(write_credentials_file(U("sk-second"), &error));
  EXPECT_EQ(read_credentials_file().key, U("sk-second"));
  EXPECT_EQ(QDir(data.orvel_dir()).entryList(QDir::Files | QDir::Hidden), QStringList{U("credentials")});

  // No environment key and no reachable keyring, so the lookup falls through to the file.
  const ApiKeyLookup found = lookup_service_key(2000);
  EXPECT_EQ(found.key, U("sk-second"));
  EXPECT_EQ(found.source, U("file"));
  // The file still holds sk-second here, which shows that the environment wins over it.
  qputenv(DASHSCOPE_KEY_ENV, "sk-from-env");
  EXPECT_EQ(lookup_service_key(2000).source, U("env"));
  EXPECT_EQ(lookup_service_key(2000).key, U("sk-from-env"));
  qunsetenv(DASHSCOPE_KEY_ENV);

  // The line break sits inside the key, where trimming doesn't reach it, so the key is refused.
  EXPECT_FALSE(write_credentials_file(U("sk-\nbad"), &error));
  EXPECT_EQ(read_credentials_file().key, U("sk-second")) << "a refused key leaves the stored one";
  ASSERT_TRUE(remove_credentials_file(&error));
  EXPECT_FALSE(QFileInfo::exists(path()));
  EXPECT_TRUE(remove_credentials_file(&error)) << "nothing to remove is fine";
  EXPECT_TRUE(lookup_service_key(2000).key.isEmpty());
}

TEST_F(KeyFile, FilesThatAreNotRead) {
  const QByteArray good = "{\"dashscope_api_key\": \"sk-abc\"}";
  struct Case {
    const char* name;
    std::function<void()> make;
    // Part of the German error text to expect; an empty string marks the one case whose key must
    // be read.
    const char* error_part;
  };
  // Each bad file breaks one rule and keeps the others where it can, so the expected text names
  // the real cause. The last case is well-formed JSON whose escape decodes to "ä", so the refusal
  // comes from the key rules and not from parsing.
  const Case cases[] = {
      {"0600 is read", [&] { put(good, 0600); }, ""},
      {"group/other readable", [&] { put(good, 0644); }, "andere lesbar"},
      {"group readable only", [&] { put(good, 0640); }, "andere lesbar"},
      {"symlink", [&] {
         QFile::remove(path());
         // The target is a valid key file with mode 0600, so only the link itself can be the
         // reason for refusal.
         const QString target = data.orvel_dir() + U("/real");
         QFile f(target);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(good);
         f.close();
         ::chmod(QFile::encodeName(target).constData(), 0600);
         ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path()).constData()), 0);
       }, "Verknüpfung"},
      {"foreign owner", [&] {
         put(good, 0600);
         if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
         ASSERT_EQ(::chown(QFile::encodeName(path()).constData(), 65534, 65534), 0);
       }, "anderen Benutzer"},
      {"1 GB", [&] {
         put("", 0600);
         QFile f(path());
         ASSERT_TRUE(f.open(QIODevice::ReadWrite));
         // Only sets the length, so the test needn't write a gigabyte of data.
         ASSERT_TRUE(f.resize(1000LL * 1000 * 1000));
       }, "zu groß"},
      {"fifo", [&] {
         QFile::remove(path());
         // Nobody writes to this fifo, so a reader that opened it in the ordinary blocking way
         // would hang here instead of failing.
         ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
       }, "keine gewöhnliche Datei"},
      {"not JSON", [&] { put("sk-abc", 0600); }, "Form"},
      {"a bad key inside", [&] { put("{\"dashscope_api_key\": \"sk-\\u00e4\"}", 0600); }, "gültigen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path());
    // Removing the link leaves its target behind, so that is removed separately.
    QFile::remove(data.orvel_dir() + U("/real"));
    c.make();
    const KeyFileRead r = read_credentials_file();
    // A refused file still counts as present, which tells it apart from a missing one, checked
    // after the loop.
    EXPECT_TRUE(r.present);
    if (*c.error_part == 0) {
      EXPECT_EQ(r.key, U("sk-abc"));
      EXPECT_TRUE(r.error.isEmpty());
    } else {
      EXPECT_TRUE(r.key.isEmpty());
      EXPECT_TRUE(r.error.contains(U(c.error_part))) << r.error.toStdString();
      // The error may describe the file but must not quote the key from it.
      EXPECT_FALSE(r.error.contains(U("sk-abc")));
      EXPECT_TRUE(lookup_service_key(2000).key.isEmpty());
    }
  }
  QFile::remove(path());
  EXPECT_FALSE(read_credentials_file().present);
}

// A real keyring: gnome-keyring on a private session bus, unlocked with a throwaway password. The
// test runs itself again inside that session.
TEST(KeyringSession, StoreReplaceRemoveAndTheFileGoes) {
  core_app();
  // This branch is the inner run, which does the real work and returns; the outer run skips it,
  // starts the inner one and judges its output.
  if (test::in_keyring_session()) {
    ScopedAppData data;
    qunsetenv(DASHSCOPE_KEY_ENV);
    ASSERT_TRUE(keyring_service_available());
    QString error;
    // Puts a key file in place first, so that the keyring store below has something to remove.
    ASSERT_TRUE(write_credentials_file(U("sk-old-file"), &error)) << error.toStdString();
    ServiceKeyStore stored = store_service_key(U("sk-one"), false);
    ASSERT_TRUE(stored.ok) << stored.error.toStdString();
    EXPECT_EQ(stored.where, U("keyring"));
    EXPECT_FALSE(QFileInfo::exists(credentials_file_path())) << "a keyring store removes the file";
    ApiKeyLookup found = lookup_service_key(5000);
    EXPECT_EQ(found.source, U("keyring"));
    EXPECT_EQ(found.key, U("sk-one"));
    stored = store_service_key(U("sk-two"), false);
    ASSERT_TRUE(stored.ok) << stored.error.toStdString();
    EXPECT_EQ(lookup_service_key(5000).key, U("sk-two"));
    EXPECT_FALSE(store_service_key(U("sk-\ttab"), false).ok);
    EXPECT_EQ(lookup_service_key(5000).key, U("sk-two"));
    // Every session start looks the key up on a thread of its own; each one finds it, also after
    // a store from yet another thread.
    for (int i = 0; i < 3; ++i) {
      ApiKeyLookup on_thread;
      // join() finishes before the result is read, so on_thread needs no lock.
      std::thread([&] { on_thread = lookup_service_key(5000); }).join();
      EXPECT_EQ(on_thread.key, U("sk-two")) << i << " " << on_thread.error.toStdString();
    }
    ServiceKeyStore from_thread;
    std::thread([&] { from_thread = store_service_key(U("sk-three"), false); }).join();
    EXPECT_TRUE(from_thread.ok) << from_thread.error.toStdString();
    EXPECT_EQ(lookup_service_key(5000).key, U("sk-three"));
    ASSERT_TRUE(remove_service_key().ok);
    found = lookup_service_key(5000);
    EXPECT_TRUE(found.key.isEmpty());
    // A keyring that answers but holds no key is not an error: both the key and the error text are
    // empty.
    EXPECT_TRUE(found.error.isEmpty()) << found.error.toStdString();
    EXPECT_FALSE(QDir(data.orvel_dir()).entryList(QDir::Files).contains(U("config.json")));
    return;
  }
  const test::KeyringSessionRun run = test::run_in_keyring_session(QStringLiteral("KeyringSession.*"));
  // Tools absent from the machine skip the test; once they are there, a failing inner run fails
  // this one and prints its output.
  if (!run.missing.isEmpty()) GTEST_SKIP() << "needs " << run.missing.toStdString() << " (scripts/install-deps.sh)";
  ASSERT_TRUE(run.passed_one_test()) << run.output.toStdString();
  EXPECT_FALSE(run.output.contains(U("sk-two"))) << "the key is in no log line";
}
