// Start-up rules without widgets: the crash-report mail, the fault-log files and their offer, the
// exception report, and the configuration resets of every start.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <stdexcept>

#include "core/config_store.h"
#include "core/logging.h"
#include "core/startup_logic.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// The ASSERT leaves this helper only; the calling test goes on after a failed write. The file is
// closed on return, so the bytes can be read at once through another handle.
void write_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// A file that cannot be opened gives empty bytes, so tests that care about the difference also
// check that the file exists.
QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace

// ---- mail ----------------------------------------------------------------------------------------

TEST(CrashMail, PercentEncodingKeepsOnlyTheUnreservedSetAndTheSlash) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Characters outside the kept set are written as the hex values of their UTF-8 bytes in
  // capitals: "ä" is C3 A4 and becomes %C3%A4, and the emoji takes four groups. A blank becomes
  // %20 and not a plus sign, which a mailto link would carry as a real plus.
  const Case cases[] = {
      {"abcXYZ0189", "abcXYZ0189"},
      {"_.-~/", "_.-~/"},
      {" ", "%20"},
      {"\n", "%0A"},
      {"\r\t", "%0D%09"},
      {"a+b=c&d?e#f%g", "a%2Bb%3Dc%26d%3Fe%23f%25g"},
      {":@!*'(),;$[]", "%3A%40%21%2A%27%28%29%2C%3B%24%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"ä", "%C3%A4"},
      {"Grüße", "Gr%C3%BC%C3%9Fe"},
      {"€", "%E2%82%AC"},
      {"😀", "%F0%9F%98%80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mail_percent_encode(QString::fromUtf8(c.text)), QString::fromLatin1(c.encoded)) << c.text;
  }
}

TEST(CrashMail, MailtoLinkCarriesSubjectAndBodyEncoded) {
  // The report has a line break, quotation marks, brackets and a plus sign, which must be encoded,
  // and slashes, which must stay.
  const QString report = QStringLiteral("Thread 7 \"ORVEL\" (faulting thread):\n/opt/ORVEL(main+0x1a) [0x55d0]");
  const QUrl url = crash_report_mailto(QStringLiteral("support@orvel.app"), report);
  const QString expected =
      QStringLiteral("mailto:support@orvel.app?subject=ORVEL%20Absturzbericht&body=") +
      QStringLiteral("Hallo%20ORVEL-Team%2C%0A%0AORVEL%20ist%20bei%20mir%20abgest%C3%BCrzt.%20Hier%20ist%20der%20"
                     "automatische%20Absturzbericht%3A%0A%0A") +
      QStringLiteral("Thread%207%20%22ORVEL%22%20%28faulting%20thread%29%3A%0A/opt/ORVEL%28main%2B0x1a%29%20%5B0x55d0%5D") +
      QStringLiteral("%0A%0AViele%20Gr%C3%BC%C3%9Fe");
  // Both forms are compared because QUrl can change the encoding of a text it is given. A percent
  // sign encoded twice or a %2B turned back into a plus would show here.
  EXPECT_EQ(url.toString(QUrl::FullyEncoded), expected);
  EXPECT_EQ(QString::fromLatin1(url.toEncoded()), expected);
  EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
  // A mailto link has no host; the address is the path of the URL.
  EXPECT_EQ(url.path(), QStringLiteral("support@orvel.app"));
  // A mail program decoding the link gets the text back.
  const QUrlQuery query(url);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("ORVEL Absturzbericht"));
  // The decoded body must equal the plain one, so the plus in main+0x1a has to survive the way
  // there and back.
  EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), crash_report_mail_body(report));
  EXPECT_EQ(crash_report_mail_body(report),
            QStringLiteral("Hallo ORVEL-Team,\n\nORVEL ist bei mir abgestürzt. Hier ist der automatische "
                           "Absturzbericht:\n\n") +
                report + QStringLiteral("\n\nViele Grüße"));
}

TEST(CrashMail, LongReportIsShortenedInTheLinkOnly) {
  // A report of many threads would make the link longer than one command-line argument may be.
  QString report;
  while (report.size() < 3 * MAX_MAIL_REPORT_CHARS) report += QStringLiteral("/usr/lib/libQt5Core.so.5(+0x2b1c) [0x7f]\n");
  report = report.trimmed();
  const QUrl url = crash_report_mailto(QStringLiteral("support@orvel.app"), report);
  const QString body = QUrlQuery(url).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
  EXPECT_TRUE(body.startsWith(QStringLiteral("Hallo ORVEL-Team,\n\n")));
  // The start of the report is kept, which is where the fault and the faulting thread stand. The
  // mark for the cut comes before the closing greeting, so the mail still ends properly.
  EXPECT_TRUE(body.contains(report.left(MAX_MAIL_REPORT_CHARS) + QStringLiteral("\n[…]\n\nViele Grüße")));
  EXPECT_TRUE(body.endsWith(QStringLiteral("Viele Grüße")));
  // Linux takes at most 128 KiB for a single argument, including its final zero byte, hence less
  // than and not equal. The encoded length counts, and there one character can take three or more:
  // a line break alone becomes %0A.
  EXPECT_LT(url.toEncoded().size(), 128 * 1024);

  // The cut never splits a character that takes two UTF-16 units.
  const QString emoji = QString(MAX_MAIL_REPORT_CHARS - 1, QLatin1Char('x')) + QStringLiteral("😀😀");
  const QString cut = QUrlQuery(crash_report_mailto(QStringLiteral("a@b.org"), emoji))
                          .queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
  EXPECT_TRUE(cut.contains(QString(MAX_MAIL_REPORT_CHARS - 1, QLatin1Char('x')) + QStringLiteral("\n[…]")));
  // Half a surrogate pair has no UTF-8 form and would come back from the link as U+FFFD.
  EXPECT_FALSE(cut.contains(QChar(0xFFFD)));
}

TEST(CrashMail, SupportAddressComesFromTheConfigurationWhenItIsPlain) {
  struct Case {
    Json stored;
    const char* expected;
  };
  // The address goes into the link, where ?, & and % can begin or hide further fields and a comma
  // separates recipients. A value with one of them is not repaired but replaced by the default, as
  // is a number or a text without an at sign. Blanks around a good address are trimmed.
  const Case cases[] = {
      {Json::object(), "support@orvel.app"},
      {Json{{"support_email", "help@example.org"}}, "help@example.org"},
      {Json{{"support_email", "  first.last+crash@mail.example.de "}}, "first.last+crash@mail.example.de"},
      {Json{{"support_email", ""}}, "support@orvel.app"},
      {Json{{"support_email", 42}}, "support@orvel.app"},
      {Json{{"support_email", "a@b.org?bcc=c@d.org"}}, "support@orvel.app"},
      {Json{{"support_email", "a@b.org&body=x"}}, "support@orvel.app"},
      {Json{{"support_email", "a%3Fcc%3Dx@b.org"}}, "support@orvel.app"},
      {Json{{"support_email", "two@a.org,three@b.org"}}, "support@orvel.app"},
      {Json{{"support_email", "no-at-sign"}}, "support@orvel.app"},
  };
  for (const Case& c : cases) {
    test::ScopedAppData appdata;
    _save_config(c.stored);
    EXPECT_EQ(support_email(), QString::fromUtf8(c.expected)) << c.stored.dump();
  }
}

TEST(CrashMail, BoxTextNamesTheAddress) {
  // The address is an argument, so the caller can give the same one to the box and to the link.
  EXPECT_EQ(crash_report_box_text(QStringLiteral("support@orvel.app")),
            QStringLiteral("Beim letzten Start ist ORVEL abgestürzt.\n\nMöchtest du den Absturzbericht an "
                           "support@orvel.app senden?\nDas hilft uns den Fehler zu beheben."));
}

// ---- fault-log files ------------------------------------------------------------------------------

TEST(FaultLogFiles, RotationCopiesTheLogWithItsTimestamps) {
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("crash_log.txt"));
  const QString prev = dir.filePath(QStringLiteral("crash_log_prev.txt"));
  write_bytes(log, "ORVEL fatal fault: SIGSEGV\nThread 1 \"ORVEL\":\n");
  // QFile::copy does not overwrite an existing file, so the rotation has to deal with an older
  // copy. Otherwise the old report would stay and be offered again.
  write_bytes(prev, "an older report that must be replaced");
  // Two different times in the past: a copy with the current time fails, and so does one that uses
  // the same time for both.
  const QDateTime modified = QDateTime::fromString(QStringLiteral("2024-03-01T10:20:30"), Qt::ISODate);
  const QDateTime accessed = QDateTime::fromString(QStringLiteral("2024-03-02T11:00:00"), Qt::ISODate);
  {
    // setFileTime needs an open file. The block closes it again before the rotation reads the
    // times.
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    ASSERT_TRUE(f.setFileTime(accessed, QFileDevice::FileAccessTime));
  }

  EXPECT_TRUE(rotate_crash_log(log, prev));
  // Times first: reading the copy would move its access time.
  EXPECT_EQ(QFileInfo(prev).lastModified(), modified);
  EXPECT_EQ(QFileInfo(prev).lastRead(), accessed);
  EXPECT_EQ(read_bytes(prev), read_bytes(log));
  EXPECT_TRUE(QFileInfo::exists(log));  // the log itself is left for the new run to truncate
}

TEST(FaultLogFiles, NothingToRotateWithoutALog) {
  QTemporaryDir dir;
  const QString prev = dir.filePath(QStringLiteral("crash_log_prev.txt"));
  // A first start has no log. The rotation reports false and leaves no empty copy behind.
  EXPECT_FALSE(rotate_crash_log(dir.filePath(QStringLiteral("crash_log.txt")), prev));
  EXPECT_FALSE(QFileInfo::exists(prev));
}

TEST(FaultLogFiles, SetUpRotatesAndStartsAnEmptyLog) {
  test::ScopedAppData appdata;
  appdata.write_file(QStringLiteral("crash_log.txt"), "report of the last run\n");
  // The set-up has to rotate before it opens the new log. In the other order the report of the
  // last run would be truncated before it was copied.
  ASSERT_TRUE(_setup_fault_log());
  EXPECT_EQ(appdata.read_file(QStringLiteral("crash_log_prev.txt")), QByteArray("report of the last run\n"));
  EXPECT_TRUE(QFileInfo::exists(crash_log_path()));
  EXPECT_EQ(QFileInfo(crash_log_path()).size(), 0);
}

TEST(FaultLogFiles, SetUpCreatesTheConfigurationFolder) {
  test::ScopedAppData appdata;
  // Checks the starting point: if the folder were already there, the test would show nothing.
  ASSERT_FALSE(QFileInfo::exists(QDir(appdata.base()).filePath(QStringLiteral("ORVEL"))));
  EXPECT_TRUE(_setup_fault_log());
  EXPECT_TRUE(QFileInfo::exists(crash_log_path()));
  // A new folder holds no earlier log, so there is nothing to rotate.
  EXPECT_FALSE(QFileInfo::exists(crash_log_prev_path()));
}

// ---- the offer -----------------------------------------------------------------------------------

TEST(CrashReportOffer, AsksOnlyForANonEmptyReportAndAlwaysDeletesTheFile) {
  struct Case {
    const char* name;
    bool file;
    QByteArray bytes;
    bool answer;
    bool shown;
    bool sent;
    QString report;  // what the box shows
  };
  // The text is decoded and trimmed before it is judged, so white space alone counts as no report.
  // In the "closed" row the blanks and breaks around the text go while the one inside stays. The
  // bytes ff and fe each become one U+FFFD. The first three rows would answer yes, so a box shown
  // by mistake would also lead to a mail.
  const Case cases[] = {
      {"no file", false, {}, true, false, false, {}},
      {"empty", true, "", true, false, false, {}},
      {"white space", true, "  \n\t\r\n ", true, false, false, {}},
      {"closed", true, "\n  ORVEL fatal fault: SIGSEGV\nThread 1\n\n", false, true, false,
       QStringLiteral("ORVEL fatal fault: SIGSEGV\nThread 1")},
      {"sent", true, "ORVEL fatal fault: SIGABRT", true, true, true, QStringLiteral("ORVEL fatal fault: SIGABRT")},
      {"undecodable", true, "bad \xff\xfe bytes", false, true, false,
       QStringLiteral("bad ") + QChar(0xFFFD) + QChar(0xFFFD) + QStringLiteral(" bytes")},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString prev = dir.filePath(QStringLiteral("crash_log_prev.txt"));
    if (c.file) write_bytes(prev, c.bytes);
    QStringList asked;
    QList<QUrl> opened;
    // The box and the mail program are passed in as functions, so the test can record what would
    // be shown and opened.
    const CrashReportOutcome out = offer_previous_crash_report(
        prev, QStringLiteral("support@orvel.app"),
        [&](const QString& report) {
          asked << report;
          return c.answer;
        },
        [&](const QUrl& url) { opened << url; });
    EXPECT_EQ(out.shown, c.shown) << c.name;
    EXPECT_EQ(out.sent, c.sent) << c.name;
    // The lists are compared as a whole, so a box asked twice fails as well.
    EXPECT_EQ(asked, c.shown ? QStringList{c.report} : QStringList{}) << c.name;
    if (c.sent) {
      ASSERT_EQ(opened.size(), 1) << c.name;
      // The link must carry the trimmed report, the same text the user saw in the box.
      EXPECT_EQ(opened[0], crash_report_mailto(QStringLiteral("support@orvel.app"), c.report)) << c.name;
    } else {
      EXPECT_TRUE(opened.isEmpty()) << c.name;
    }
    // Deleted whatever the answer was. A file left behind could bring up the same report again at
    // a later start.
    EXPECT_FALSE(QFileInfo::exists(prev)) << c.name;
  }
}

TEST(CrashReportOffer, FailingBoxStillDeletesTheFile) {
  QTemporaryDir dir;
  const QString prev = dir.filePath(QStringLiteral("crash_log_prev.txt"));
  write_bytes(prev, "report");
  bool opened = false;
  // The exception must not leave the call, since it would stop the start of the program. The
  // return type is written out because a lambda that only throws would otherwise return void.
  const CrashReportOutcome out = offer_previous_crash_report(
      prev, QStringLiteral("support@orvel.app"), [](const QString&) -> bool { throw std::runtime_error("no box"); },
      [&](const QUrl&) { opened = true; });
  // A box that fails counts as shown but not as sent.
  EXPECT_TRUE(out.shown);
  EXPECT_FALSE(out.sent);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(QFileInfo::exists(prev));
}

TEST(CrashReportOffer, ReportIsOfferedOnceAcrossStarts) {
  // Three starts: the crashed run's log is offered by the next start only.
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("crash_log.txt"));
  const QString prev = dir.filePath(QStringLiteral("crash_log_prev.txt"));
  write_bytes(log, "ORVEL fatal fault: SIGSEGV\n");
  int asked = 0;
  // One start in its order: rotate, begin a new log, offer the copy. The first start moves the
  // report to prev, offers it and deletes it. The second moves the empty log there, which is
  // deleted without a question.
  auto start = [&] {
    rotate_crash_log(log, prev);
    write_bytes(log, "");  // the new run's fresh log, empty while it runs without a fault
    // The comma expression counts the question and then answers no. With that answer nothing is
    // opened, so the last argument can be an empty function.
    return offer_previous_crash_report(
        prev, QStringLiteral("support@orvel.app"), [&](const QString&) { return ++asked, false; }, {});
  };
  EXPECT_TRUE(start().shown);
  EXPECT_FALSE(start().shown);
  EXPECT_FALSE(start().shown);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(QFileInfo::exists(prev));
}

// ---- exception report -----------------------------------------------------------------------------

TEST(ExceptionReport, DescribesTypeAndMessage) {
  // A type declared inside a function carries that function in its full name, so only the end of
  // the text is compared for it.
  struct LocalError : std::logic_error {
    using std::logic_error::logic_error;
  };
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("disk full"))),
            QStringLiteral("std::runtime_error: disk full"));
  EXPECT_TRUE(describe_exception(std::make_exception_ptr(LocalError("bad state")))
                  .endsWith(QStringLiteral("LocalError: bad state")));
  // A thrown value that is not a std::exception has no what(), so the type is named with a fixed
  // note in place of the message.
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), QStringLiteral("int: (no message)"));
  // Rethrowing a null exception_ptr is undefined, so null has to be caught before the type is
  // looked up.
  EXPECT_EQ(describe_exception(nullptr), QStringLiteral("unknown exception"));
}

TEST(ExceptionReport, EntryIsAppendedToTheExceptionLog) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("orvel.log"));
  // The path stays set between calls, so both entries below go to this file.
  set_exception_log_path(path);
  _exception_handler(std::make_exception_ptr(std::runtime_error("first")), QStringLiteral("worker"),
                     {QStringLiteral("frame a"), QStringLiteral("frame b")});
  // No stack is given here, and the entry then leaves out the stack heading too: its message
  // follows directly on the "Uncaught exception" line.
  _exception_handler(std::make_exception_ptr(std::out_of_range("second")), QStringLiteral("event handler"));
  const QString text = QString::fromUtf8(read_bytes(path));
  const QStringList lines = text.split(QLatin1Char('\n'));
  // The first entry fills the elements 0 to 7: blank, rule, time, heading, stack title, two
  // frames, message. The second fills 8 to 12. Elements 2 and 10 are the times and are not
  // compared.
  ASSERT_GE(lines.size(), 13) << text.toStdString();
  const QString rule(60, QLatin1Char('='));
  EXPECT_EQ(lines[0], QString());
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[3], QStringLiteral("Uncaught exception (worker)"));
  EXPECT_EQ(lines[4], QStringLiteral("Stack (most recent call first):"));
  EXPECT_EQ(lines[5], QStringLiteral("  frame a"));
  EXPECT_EQ(lines[6], QStringLiteral("  frame b"));
  EXPECT_EQ(lines[7], QStringLiteral("std::runtime_error: first"));
  EXPECT_EQ(lines[8], QString());
  EXPECT_EQ(lines[9], rule);
  EXPECT_EQ(lines[11], QStringLiteral("Uncaught exception (event handler)"));
  EXPECT_EQ(lines[12], QStringLiteral("std::out_of_range: second"));
  // Clears the path again, because the folder of this test is deleted at its end and later tests
  // share the setting.
  set_exception_log_path({});
}

// ---- configuration resets -------------------------------------------------------------------------

TEST(StartupResets, ConversationEngineStartsInTheStandardRealtimeMode) {
  struct Case {
    Json stored;
    bool changed;
  };
  // Only the exact value counts as already set. A missing key, another mode, null and the same
  // name with blanks around it are all replaced and reported as a change.
  const Case cases[] = {
      {Json::object(), true},
      {Json{{"gpt_mode", "qwen_realtime_plus"}}, true},
      {Json{{"gpt_mode", " qwen_realtime "}}, true},
      {Json{{"gpt_mode", nullptr}}, true},
      {Json{{"gpt_mode", "qwen_realtime"}}, false},
  };
  for (const Case& c : cases) {
    test::ScopedAppData appdata;
    Json stored = c.stored;
    stored["app_lang"] = "en";  // other keys stay as they are, in their order
    _save_config(stored);
    EXPECT_EQ(_reset_gpt_mode(), c.changed) << c.stored.dump();
    const Json after = _load_config();
    EXPECT_EQ(after.value("gpt_mode", ""), "qwen_realtime") << c.stored.dump();
    EXPECT_EQ(after.value("app_lang", ""), "en");
    // Sorted by name, app_lang would come first. gpt_mode at the front shows that the value was
    // replaced in its place and the order of the file was kept.
    if (c.stored.contains("gpt_mode")) {
      EXPECT_EQ(after.begin().key(), "gpt_mode");
    }
  }
}

TEST(StartupResets, GesturesAreSwitchedOffOnce) {
  struct Case {
    Json stored;
    bool changed;
    bool gesture_after;
  };
  // gesture_initialized marks that the reset has been done. While it is missing, false or 0,
  // gestures are switched off and the mark is set; once it is true, the stored choice stays, so a
  // user who switches gestures on keeps them.
  const Case cases[] = {
      {Json::object(), true, false},
      {Json{{"feature_gesture", true}}, true, false},
      {Json{{"feature_gesture", true}, {"gesture_initialized", false}}, true, false},
      {Json{{"feature_gesture", true}, {"gesture_initialized", 0}}, true, false},
      {Json{{"feature_gesture", true}, {"gesture_initialized", true}}, false, true},
      {Json{{"feature_gesture", false}, {"gesture_initialized", true}}, false, false},
  };
  for (const Case& c : cases) {
    test::ScopedAppData appdata;
    _save_config(c.stored);
    EXPECT_EQ(_reset_gesture_once(), c.changed) << c.stored.dump();
    const Json after = _load_config();
    // The default is the opposite of what the reset writes, so a key left out would read as true
    // and fail. The check of the mark below uses false in the same way.
    EXPECT_EQ(cfg_bool(after, "feature_gesture", true), c.gesture_after) << c.stored.dump();
    EXPECT_TRUE(cfg_bool(after, "gesture_initialized", false)) << c.stored.dump();
  }
}

TEST(StartupResets, UnwritableConfigurationDoesNotStopTheStart) {
  test::ScopedAppData appdata;
  // A plain file where the configuration folder should be: nothing can be saved.
  write_bytes(QDir(appdata.base()).filePath(QStringLiteral("ORVEL")), "not a folder");
  // For an empty configuration this would return true if the save worked, so false here means that
  // nothing was stored. None of the three calls may throw, or a broken folder would keep the
  // program from starting.
  EXPECT_FALSE(_reset_gpt_mode());
  EXPECT_FALSE(_reset_gesture_once());
  EXPECT_FALSE(_setup_fault_log());
}
