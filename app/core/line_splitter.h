#pragma once
// Cuts the byte stream of a helper program's output into lines. A line longer than the limit is
// dropped unread (the stream is not trusted to end its lines); invalid UTF-8 becomes U+FFFD.
#include <QByteArray>
#include <QStringList>

namespace orvel {

class LineSplitter {
 public:
  explicit LineSplitter(int max_line) : max_(max_line) {}
  QStringList feed(const QByteArray& bytes);

 private:
  int max_;
  QByteArray buf_;
  bool skipping_ = false;  // inside an overlong line: drop until its end
};

}  // namespace orvel
