#pragma once
// The speech output's two workers: the generation worker turns queued sentences into MP3 files in a
// fixed number of slots (the next sentence is made while the current one plays), the playback worker
// plays them one after another on the mixer's music stream. Every item carries the generation of the
// moment it was queued; items of an older generation are dropped, and a running synthesis of one ends
// at once. The workers end when the object dies.
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "speech/edge_tts_client.h"
#include "speech/tts_text.h"

namespace orvel {

struct TtsPipelineHooks {
  std::function<long long()> current_gen;  // required
  std::function<QString()> voice_name;     // configured voice ("name" or "name|pitch=P"); empty: default
  std::function<double()> speed;           // speed factor; default 1.2
  // The service call; default: an EdgeTtsClient with its default options.
  std::function<EdgeTtsResult(const QString& text, const TtsVoice& voice, const QString& rate,
                              const std::function<bool()>& cancelled)>
      synthesize;
  // Playback worker, right after a sentence started playing.
  std::function<void(const std::vector<bool>& profile, long long duration_ms, std::optional<double> talk_step)>
      sentence_started;
  // Playback worker, for an end marker after its wait.
  std::function<void(long long gen)> answer_ended;
  // Generation worker, for the first sentence of an answer that could not be made (the reason).
  std::function<void(long long gen, const QString& reason)> speech_unavailable;
  std::function<void(const QString& line)> console;
};

struct TtsPipelineOptions {
  int slot_count = 4;
  int end_marker_wait_ms = 300;
  int slot_poll_ms = 100;
  int play_poll_ms = 30;
};

class TtsPipeline {
 public:
  explicit TtsPipeline(TtsPipelineHooks hooks, TtsPipelineOptions options = {});
  ~TtsPipeline();
  TtsPipeline(const TtsPipeline&) = delete;
  TtsPipeline& operator=(const TtsPipeline&) = delete;

  bool ok() const { return dir_.isValid(); }
  QString folder() const { return dir_.path(); }

  void queue_sentence(long long gen, const QString& sentence);
  void queue_end(long long gen);
  // The play queue (slots back, files deleted), then the text queue. The sentence playing goes on
  // until the generation changes or the music is stopped.
  void clear_queues();
  // Wakes every wait so that a changed generation is seen at once.
  void wake();

  int free_slots() const;
  int queued_texts() const;
  int queued_plays() const;
  // A sentence of this pipeline is loaded on the music stream and plays.
  bool playing() const;

 private:
  struct TextItem {
    long long gen = 0;
    bool end = false;
    QString sentence;
  };
  struct PlayItem {
    long long gen = 0;
    bool end = false;
    int slot = 0;  // 0: none
    QString file;
    std::vector<bool> profile;
    long long duration_ms = 0;
  };

  void gen_worker();
  void play_worker();
  void make_sentence(const TextItem& item, bool* told);
  void play_sentence(PlayItem item);
  void give_back(int slot, const QString& file);
  bool stale(long long gen) const { return stopping_ || hooks_.current_gen() != gen; }
  void say(const QString& line) const;
  QString slot_file(int slot) const;

  TtsPipelineHooks hooks_;
  TtsPipelineOptions options_;
  QTemporaryDir dir_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TextItem> text_queue_;
  std::deque<PlayItem> play_queue_;
  std::set<int> free_slots_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> playing_ticket_{0};

  std::thread gen_thread_;
  std::thread play_thread_;
};

}  // namespace orvel
