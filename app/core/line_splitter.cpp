/*
 * Keeps an unfinished line in buf_ between calls, so one line may arrive spread over several
 * feeds.
 */
#include "core/line_splitter.h"

namespace orvel {

QStringList LineSplitter::feed(const QByteArray& bytes) {
  QStringList out;
  buf_ += bytes;
  int nl;
  while ((nl = buf_.indexOf('\n')) >= 0) {
    const QByteArray line = buf_.left(nl);
    buf_.remove(0, nl + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (line.size() <= max_) out << QString::fromUtf8(line);
  }
  // With a limit of 4, "abcde" without a line end is cleared here; a later "f", line end, "g",
  // line end yields only "g".
  if (buf_.size() > max_) {
    buf_.clear();
    skipping_ = true;
  }
  return out;
}

}  // namespace orvel
