#pragma once
// Texts of the developer frame controls (hint line and frame information line).
#include <QString>

namespace orvel {

// UTF-8.
inline constexpr const char* FRAME_CONTROL_HINT = "Space: Pause  |  J: ← Frame  |  L: Frame →";
inline constexpr const char* FRAME_INFO_START = "Frame 0/0 | LIVE";

// "Frame " + (idx + 1) + "/" + count + " | " + ("PAUSE" or "LIVE").
QString frame_info_text(int idx, int count, bool paused);

}  // namespace orvel
