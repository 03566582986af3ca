// Text from outside in log lines: control characters blanked, long texts cut with a note, and every
// console line cut, whatever it carries.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <mutex>

#include "core/logging.h"

namespace orvel {
namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(OutsideText, ControlCharactersAndLength) {
  struct Case {
    const char* what;
    QString in;
    int max;
    QString out;
  };
  const QString smile = U("😀");  // two UTF-16 units
  // Lengths are counted in UTF-16 units. "abc😀def" has 8; a cut at 4 would fall inside the emoji,
  // so 3 are kept and the note counts 8 - 3 = 5. The literal with \x7f is split in two because the
  // compiler would otherwise read the d as another hex digit.
  const Case cases[] = {
      {"short text as it is", U("Bad request"), 300, U("Bad request")},
      {"line breaks and tabs become blanks", U("a\nb\r\tc\x7f" "d"), 300, U("a b  c d")},
      {"empty", QString(), 300, QString()},
      {"exactly the limit", QString(10, QLatin1Char('x')), 10, QString(10, QLatin1Char('x'))},
      {"one over the limit", QString(11, QLatin1Char('x')), 10, QString(10, QLatin1Char('x')) + U(" … [+1 Zeichen]")},
      {"a pair of surrogates is not split", U("abc") + smile + U("def"), 4, U("abc … [+5 Zeichen]")},
      {"a control character past the cut is gone with the rest", U("abcd\nefgh"), 4, U("abcd … [+5 Zeichen]")},
  };
  for (const Case& c : cases) EXPECT_EQ(outside_text(c.in, c.max), c.out) << c.what;
  // Without a second argument the default limit holds: the note counts 4700 of 5000 units as
  // dropped, so 300 are kept.
  EXPECT_EQ(outside_text(QString(5000, QLatin1Char('y'))).size(),
            OUTSIDE_TEXT_MAX + U(" … [+4700 Zeichen]").size());
}

TEST(OutsideText, EveryConsoleLineIsCut) {
  std::mutex m;
  QStringList seen;
  const int id = add_log_sink([&](const QString& line) {
    std::lock_guard<std::mutex> lock(m);
    seen << line;
  });
  const QString huge = U("❌ Fehler: ") + QString(4 * 1024 * 1024, QLatin1Char('z'));  // one 4 MB service message
  console(huge);
  console(U("kurz"));
  // The sink refers to m and seen on this stack, so it has to be removed before they go, and
  // before an ASSERT that may leave the test early.
  remove_log_sink(id);
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].left(CONSOLE_LINE_MAX), huge.left(CONSOLE_LINE_MAX));
  // The prefix has 10 units, so the line has 4194304 + 10, and the note counts those beyond
  // CONSOLE_LINE_MAX.
  EXPECT_EQ(seen[0].mid(CONSOLE_LINE_MAX), U(" … [+%1 Zeichen]").arg(huge.size() - CONSOLE_LINE_MAX));
  EXPECT_EQ(seen[1], U("kurz"));
}

}  // namespace
}  // namespace orvel
