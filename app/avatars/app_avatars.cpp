// ORVELApp members of the avatar library: the current avatar pair, the avatar video list and the
// profile key of a hand-added avatar.
#include "avatars/avatar_files.h"
#include "core/orvel_app.h"

namespace orvel {

void ORVELApp::_setup_avatar_files() {
  const AvatarPair pair = _load_avatar_video_paths();
  avatar_video_path = pair.idle;
  avatar_talk_video_path = pair.talk;
  avatar_video_cache = _load_cached_avatar_video_list();
}

void ORVELApp::_set_current_avatar_pair(const QString& idle, const QString& talk) {
  avatar_video_path = idle;
  avatar_talk_video_path = talk;
}

void ORVELApp::_setup_avatar_profile_key() {
  _current_avatar_profile_key.clear();
  if (avatar_video_path.isEmpty()) return;
  for (const ManualAvatarEntry& entry : _load_manual_avatar_list()) {
    if (entry.idle_path != avatar_video_path) continue;
    if (!entry.label.trimmed().isEmpty()) _current_avatar_profile_key = _manual_profile_key(entry.label);
    return;
  }
}

}  // namespace orvel
