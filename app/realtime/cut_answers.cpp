/*
 * Keeps a short list of cut answer ids, which cut() extends, started() clears of a reused id and
 * drops() consults.
 */
#include "realtime/cut_answers.h"

#include <algorithm>

namespace orvel {

bool CutAnswers::is_cut(const std::string& id) const {
  return !id.empty() && std::find(cut_.begin(), cut_.end(), id) != cut_.end();
}

void CutAnswers::started(const std::string& id) {
  if (id.empty()) return;
  cut_.erase(std::remove(cut_.begin(), cut_.end(), id), cut_.end());
  newest_ = id;
}

void CutAnswers::cut() {
  if (newest_.empty() || is_cut(newest_)) return;
  cut_.push_back(newest_);
  while (cut_.size() > kRemembered) cut_.pop_front();
}

bool CutAnswers::drops(const std::string& delta_id) {
  if (delta_id.empty()) return is_cut(newest_);
  // Returns before newest_ changes, so a late delta of a cut answer cannot displace the current
  // one.
  if (is_cut(delta_id)) return true;
  newest_ = delta_id;
  return false;
}

}  // namespace orvel
