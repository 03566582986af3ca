#pragma once
// Which answers a barge-in cut. Once the service has heard the user start speaking, the audio of the
// answer that was under way is dropped on arrival, however late it comes; the next answer plays.
//
// An answer is known by its response id (response.created, and every audio delta carries it). A
// delta without an id belongs to the newest answer announced. Session thread only.
#include <cstddef>
#include <deque>
#include <string>

namespace orvel {

class CutAnswers {
 public:
  // response.created: a new answer begins (even one whose id was cut before: its audio plays).
  void started(const std::string& id);
  // speech_started: the newest answer is cut. Nothing is cut while no answer has an id.
  void cut();
  // An audio delta of this answer id ("" for none): true when it is to be dropped. A delta with an id
  // nobody announced makes that answer the newest one.
  bool drops(const std::string& delta_id);

  const std::string& newest() const { return newest_; }
  // Cut answers remembered, the newest last; bounded so a barge-in every few hundred ms for hours
  // keeps a fixed size.
  static constexpr size_t kRemembered = 32;

 private:
  bool is_cut(const std::string& id) const;

  std::string newest_;
  std::deque<std::string> cut_;
};

}  // namespace orvel
