/*
 * Builds the frame information line, turning a zero-based index into a one-based number.
 */
#include "playback/frame_controls.h"

namespace orvel {

QString frame_info_text(int idx, int count, bool paused) {
  // With idx -1, count 0 and not paused this equals FRAME_INFO_START.
  return QStringLiteral("Frame %1/%2 | %3").arg(idx + 1).arg(count).arg(paused ? QStringLiteral("PAUSE") : QStringLiteral("LIVE"));
}

}  // namespace orvel
