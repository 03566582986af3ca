/*
 * Speaks queued sentences with two worker threads that hand over through two queues under one
 * mutex and one condition variable. A sentence goes from text_queue_ to the generation worker,
 * which cleans it, claims a slot, synthesizes, writes the slot's file and measures its loudness;
 * from play_queue_ the playback worker plays it on the shared mixer and gives the slot back. End
 * markers take the same path, so they stay behind the sentences queued before them. Both workers
 * compare an item's generation with the current one and drop what is outdated.
 */
#include "speech/tts_pipeline.h"

#include <QDir>
#include <QFile>

#include <chrono>

#include "speech/mixer_stream.h"
#include "speech/mp3_loudness.h"

namespace orvel {

TtsPipeline::TtsPipeline(TtsPipelineHooks hooks, TtsPipelineOptions options)
    : hooks_(std::move(hooks)), options_(options), dir_(QDir(QDir::tempPath()).filePath(QStringLiteral("ORVEL-XXXXXX"))) {
  if (!hooks_.synthesize) {
    hooks_.synthesize = [](const QString& text, const TtsVoice& v, const QString& rate,
                           const std::function<bool()>& cancelled) {
      EdgeTtsClient client;
      return client.synthesize(text, v.voice, rate, v.pitch, cancelled);
    };
  }
  if (!hooks_.speed) hooks_.speed = [] { return DEFAULT_TTS_SPEED; };
  // Slots count from 1, because 0 means that an item holds none.
  for (int i = 1; i <= options_.slot_count; ++i) free_slots_.insert(i);
  // The threads start last: they read hooks_ and free_slots_, which must be filled by then.
  gen_thread_ = std::thread([this] { gen_worker(); });
  play_thread_ = std::thread([this] { play_worker(); });
}

TtsPipeline::~TtsPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that a worker between testing its condition and falling asleep
    // cannot miss the notify. It also makes stale() true, which the running synthesis gets as its
    // cancel answer.
    stopping_ = true;
  }
  cv_.notify_all();
  gen_thread_.join();
  play_thread_.join();
  for (const auto& p : play_queue_) {
    if (!p.file.isEmpty()) QFile::remove(p.file);
  }
}

void TtsPipeline::say(const QString& line) const {
  if (hooks_.console) hooks_.console(line);
}

QString TtsPipeline::slot_file(int slot) const {
  return QDir(dir_.path()).filePath(QStringLiteral("tts_%1.mp3").arg(slot));
}

void TtsPipeline::queue_sentence(long long gen, const QString& sentence) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_queue_.push_back({gen, false, sentence});
  }
  // Both workers wait on the same cv_, so notify_one could wake the one that has nothing to do.
  cv_.notify_all();
}

void TtsPipeline::queue_end(long long gen) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_queue_.push_back({gen, true, {}});
  }
  cv_.notify_all();
}

void TtsPipeline::clear_queues() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : play_queue_) {
      // Slot and file go back under one lock: the file name belongs to the slot, and the
      // generation worker must not write it before the old file is gone.
      if (p.slot) free_slots_.insert(p.slot);
      if (!p.file.isEmpty()) QFile::remove(p.file);
    }
    play_queue_.clear();
    text_queue_.clear();
  }
  cv_.notify_all();
}

// Sent without mutex_, so it can fall between a stale() check and the wait behind it; the poll
// times then bound the delay, by default to 100 ms for a slot and 30 ms in playback.
void TtsPipeline::wake() { cv_.notify_all(); }

int TtsPipeline::free_slots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(free_slots_.size());
}

int TtsPipeline::queued_texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(text_queue_.size());
}

int TtsPipeline::queued_plays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(play_queue_.size());
}

bool TtsPipeline::playing() const {
  const uint64_t t = playing_ticket_.load();
  return t && MixerStream::instance().playing(t);
}

void TtsPipeline::give_back(int slot, const QString& file) {
  // The file goes before the slot is free, otherwise this could delete the next sentence written
  // under the same name.
  if (!file.isEmpty()) QFile::remove(file);
  if (slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_slots_.insert(slot);
    }
    cv_.notify_all();
  }
}

// ---- Generation worker --------------------------------------------------------------------------

void TtsPipeline::gen_worker() {
  bool told = false;  // the answer's note was given
  for (;;) {
    TextItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_.load() || !text_queue_.empty(); });
      if (stopping_) return;
      item = std::move(text_queue_.front());
      text_queue_.pop_front();
    }
    if (hooks_.current_gen() != item.gen) continue;
    if (item.end) {
      told = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        play_queue_.push_back({item.gen, true, 0, {}, {}, 0});
      }
      cv_.notify_all();
      continue;
    }
    make_sentence(item, &told);
  }
}

void TtsPipeline::make_sentence(const TextItem& item, bool* told) {
  const QString text = _clean_for_tts(item.sentence);
  if (text.isEmpty()) return;
  int slot = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_slots_.empty()) {
      // stale() calls the current_gen hook with mutex_ held here, so that hook must not call
      // pipeline methods that lock it.
      if (stale(item.gen)) return;
      cv_.wait_for(lock, std::chrono::milliseconds(options_.slot_poll_ms));
    }
    if (stale(item.gen)) return;
    slot = *free_slots_.begin();
    free_slots_.erase(free_slots_.begin());
  }
  if (stale(item.gen)) {
    give_back(slot, {});
    return;
  }
  const TtsVoice voice = tts_voice_from_config(hooks_.voice_name ? hooks_.voice_name() : QString());
  const QString rate = tts_rate_text(hooks_.speed());
  const QString file = slot_file(slot);
  // Once a slot is claimed, each way out must give it back or pass it on in a PlayItem; with the
  // default four slots, four lost ones would halt generation. The console hears of each failure
  // that is not stale, the speech_unavailable hook only while told is unset.
  auto fail = [&](const QString& reason) {
    give_back(slot, file);
    if (stale(item.gen)) return;  // interrupted: nothing to tell
    say(QStringLiteral("⚠️ Sprachausgabe: ") + reason);
    if (!*told && hooks_.speech_unavailable) hooks_.speech_unavailable(item.gen, reason);
    *told = true;
  };
  const EdgeTtsResult r = hooks_.synthesize(text, voice, rate, [this, gen = item.gen] { return stale(gen); });
  if (!r.ok) {
    fail(r.error);
    return;
  }
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(r.mp3) != r.mp3.size()) {
    fail(QStringLiteral("Datei nicht schreibbar: ") + out.errorString());
    return;
  }
  out.close();
  // The mixer must be open before decoding: the decoder converts into its format.
  QString error;
  SpeechLoudness loud;
  // Decoding runs outside the stream's lock, so that a stop never waits for it; the hold keeps the
  // mixer from being closed as idle meanwhile.
  MixerStream::Hold hold(MixerStream::instance());
  const bool open = MixerStream::instance().ensure_open(&error);
  if (open) loud = measure_speech_bytes(r.mp3);
  if (!open) {
    fail(error);
    return;
  }
  if (!loud.ok) {
    fail(QStringLiteral("Audio nicht lesbar: ") + loud.error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      // Returned by hand, because give_back() would lock mutex_ a second time and deadlock.
      free_slots_.insert(slot);
      QFile::remove(file);
      return;
    }
    play_queue_.push_back({item.gen, false, slot, file, std::move(loud.profile), loud.duration_ms});
  }
  cv_.notify_all();
}

// ---- Playback worker ----------------------------------------------------------------------------

void TtsPipeline::play_worker() {
  for (;;) {
    PlayItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_.load() || !play_queue_.empty(); });
      if (stopping_) return;
      item = std::move(play_queue_.front());
      play_queue_.pop_front();
    }
    if (hooks_.current_gen() != item.gen) {
      give_back(item.slot, item.file);
      continue;
    }
    if (item.end) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only stopping_ ends this wait early; other notifies on cv_ leave it running for its full
        // time.
        cv_.wait_for(lock, std::chrono::milliseconds(options_.end_marker_wait_ms), [&] { return stopping_.load(); });
        if (stopping_) return;
      }
      if (hooks_.answer_ended) hooks_.answer_ended(item.gen);
      give_back(item.slot, item.file);
      continue;
    }
    play_sentence(std::move(item));
  }
}

void TtsPipeline::play_sentence(PlayItem item) {
  MixerStream& mixer = MixerStream::instance();
  uint64_t ticket = 0;
  QString error;
  bool started = false;
  {
    // Held across the stale check, opening, loading and playing, so that no other holder of this
    // lock gets in between. The chain stops at the first failure; a ticket that was loaded but did
    // not play is released.
    std::lock_guard<std::recursive_mutex> g(mixer.lock());
    // Once per sentence: a mixer closed under us is opened again before the load.
    started = !stale(item.gen) && mixer.ensure_open(&error) && (ticket = mixer.load(item.file, &error)) &&
              mixer.play(ticket, &error);
    if (started) playing_ticket_ = ticket;
    else if (ticket) mixer.release(ticket);
  }
  if (!started) {
    if (!stale(item.gen)) say(QStringLiteral("⚠️ Sprachausgabe: Wiedergabe fehlgeschlagen: ") + error);
    give_back(item.slot, item.file);
    return;
  }
  if (hooks_.sentence_started) hooks_.sentence_started(item.profile, item.duration_ms, tts_talk_step(item.profile));
  // The mixer's lock is never taken while holding mutex_ (the other worker nests them the other way).
  while (!stale(item.gen) && mixer.playing(ticket)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Asked again under mutex_, where the destructor sets it, so that its notify cannot be missed
    // just before the wait.
    if (stopping_) break;
    cv_.wait_for(lock, std::chrono::milliseconds(options_.play_poll_ms));
  }
  // Released before give_back() deletes the file it was loaded from and frees the slot for the
  // next sentence.
  mixer.release(ticket);
  playing_ticket_ = 0;
  give_back(item.slot, item.file);
}

}  // namespace orvel
