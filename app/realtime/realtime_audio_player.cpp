#include "realtime/realtime_audio_player.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/logging.h"
#include "core/sanitizers.h"
#include "realtime/audio_input.h"

namespace orvel {

// ---- PortAudio output ---------------------------------------------------------------------------

struct PortAudioOutput::Impl {
  PortAudioLibrary library;
  PaStream* stream = nullptr;
  int channels = 1;
  std::chrono::milliseconds stall_limit{1000};
  bool underflow = false;
  double rate = 0.0;
  long capacity = 0;  // frames the device takes when empty
  // The wait for room in a full device: short against what it holds (no under-run, and a barge-in
  // is seen soon), but not so short that an idle session's silence wakes the thread for nothing.
  std::chrono::microseconds full_wait{2000};
  // What the stream was opened with, for opening it again after a stall.
  PaStreamParameters params{};
  unsigned long frames_per_buffer = paFramesPerBufferUnspecified;
  bool reopened = false;  // since the last write that made progress
};

namespace {

QString pa_text(PaError err) { return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err)); }

}  // namespace

// Opens and starts a blocking stream with what `d` holds; on success d.stream is it.
PaError PortAudioOutput::start_stream(Impl& d) {
  PaStream* stream = nullptr;
  PaError err = Pa_OpenStream(&stream, nullptr, &d.params, d.rate, d.frames_per_buffer, paNoFlag, nullptr, nullptr);
  if (err != paNoError) return err;
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    return err;
  }
  d.stream = stream;
  return paNoError;
}

namespace {

// PortAudio's JACK back end aborts the process in Pa_Terminate once the JACK server has gone away.
// While that back end is in use, one reference stays open for the life of the process, so the last
// real Pa_Terminate never runs into it.
void keep_library_while_jack() {
  static std::once_flag once;
  if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return;
  std::call_once(once, [] { static PortAudioLibrary* keep = kept_for_process_life(new PortAudioLibrary()); (void)keep; });
}

}  // namespace

PortAudioOutput::PortAudioOutput(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

PortAudioOutput::~PortAudioOutput() { close(); }

double output_latency_for(double low) {
  constexpr double floor = double(RT_SLOT_MS) / 1000.0;
  if (!std::isfinite(low) || low < floor) return floor;
  return low;
}

std::unique_ptr<AudioOutputStream> PortAudioOutput::open(int sample_rate, int channels, int frames_per_buffer,
                                                         QString* error, std::chrono::milliseconds stall_limit,
                                                         double min_latency_s) {
  auto impl = std::make_unique<Impl>();
  if (!impl->library.ok()) {
    if (error) *error = QStringLiteral("PortAudio: ") + impl->library.error();
    return nullptr;
  }
  keep_library_while_jack();
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (!info) {
    if (error) *error = QStringLiteral("Kein Audio-Ausgabegerät gefunden");
    return nullptr;
  }
  // Low latency: a barge-in throws away what the device holds anyway, and the less it holds, the
  // sooner an answer is heard.
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = channels;
  params.sampleFormat = paInt16;
  params.suggestedLatency = std::max(output_latency_for(info->defaultLowOutputLatency), min_latency_s);
  impl->params = params;
  impl->rate = double(sample_rate);
  impl->frames_per_buffer = frames_per_buffer > 0 ? (unsigned long)frames_per_buffer : paFramesPerBufferUnspecified;
  const PaError err = start_stream(*impl);
  if (err != paNoError) {
    if (error) *error = pa_text(err);
    return nullptr;
  }
  PaStream* stream = impl->stream;
  impl->channels = channels;
  impl->stall_limit = stall_limit;
  impl->capacity = std::max(0L, long(Pa_GetStreamWriteAvailable(stream)));
  if (impl->capacity > 0) {
    const auto quarter = std::chrono::microseconds(long(double(impl->capacity) * 250000.0 / double(sample_rate)));
    impl->full_wait = std::clamp(quarter, std::chrono::microseconds(1000), std::chrono::microseconds(5000));
  }
  const PaStreamInfo* si = Pa_GetStreamInfo(stream);
  console(QStringLiteral("🔊 Audioausgabe: %1 Hz, hält %2 ms (%3 Frames), meldet %4 ms Latenz (erbeten %5 ms)")
              .arg(sample_rate)
              .arg(double(impl->capacity) * 1000.0 / double(sample_rate), 0, 'f', 1)
              .arg(impl->capacity)
              .arg(si ? si->outputLatency * 1000.0 : 0.0, 0, 'f', 1)
              .arg(params.suggestedLatency * 1000.0, 0, 'f', 1));
  return std::unique_ptr<AudioOutputStream>(new PortAudioOutput(std::move(impl)));
}

WriteResult PortAudioOutput::write(const int16_t* samples, size_t frames, QString* error) {
  if (!d_->stream) return WriteResult::Closed;
  using clock = std::chrono::steady_clock;
  auto last_progress = clock::now();
  size_t done = 0;
  while (done < frames) {
    if (interrupted()) return WriteResult::Interrupted;
    const long room = Pa_GetStreamWriteAvailable(d_->stream);
    if (room < 0) {
      if (error) *error = pa_text(PaError(room));
      return WriteResult::Failed;
    }
    if (room == 0) {
      if (clock::now() - last_progress > d_->stall_limit) {
        // A sound server can leave one client without periods while the others play on: a new
        // stream gets them again. A device that takes nothing after that is gone.
        if (!d_->reopened && reopen()) {
          d_->reopened = true;
          last_progress = clock::now();
          continue;
        }
        if (error) *error = QStringLiteral("Das Ausgabegerät nimmt keine Daten mehr an");
        return WriteResult::Lost;
      }
      std::this_thread::sleep_for(d_->full_wait);
      continue;
    }
    const size_t n = std::min<size_t>(size_t(room), frames - done);
    const PaError err = Pa_WriteStream(d_->stream, samples + done * size_t(d_->channels), (unsigned long)n);
    // An underflow only says the device ran dry before this write (between answers it always does).
    if (err != paNoError && err != paOutputUnderflowed) {
      if (error) *error = pa_text(err);
      return WriteResult::Failed;
    }
    if (err == paOutputUnderflowed) d_->underflow = true;
    done += n;
    last_progress = clock::now();
    d_->reopened = false;
  }
  return WriteResult::Ok;
}

bool PortAudioOutput::reopen() {
  Pa_AbortStream(d_->stream);
  Pa_CloseStream(d_->stream);
  d_->stream = nullptr;
  const PaError err = start_stream(*d_);
  if (err != paNoError) {
    console(QStringLiteral("⚠️ Audioausgabe nahm nichts mehr an und ließ sich nicht neu öffnen: ") + pa_text(err));
    return false;
  }
  d_->underflow = true;  // what was queued is gone: the echo canceller starts over
  console(QStringLiteral("🔊 Audioausgabe nahm %1 ms lang nichts an: neu geöffnet").arg(d_->stall_limit.count()));
  return true;
}

void PortAudioOutput::close() {
  if (!d_ || !d_->stream) return;
  // Abort rather than stop: what the device still holds is dropped at once, and a device that has
  // vanished cannot keep a draining stop waiting.
  Pa_AbortStream(d_->stream);
  Pa_CloseStream(d_->stream);
  d_->stream = nullptr;
}

double PortAudioOutput::latency() {
  if (!d_->stream) return 0.0;
  const PaStreamInfo* info = Pa_GetStreamInfo(d_->stream);
  return info ? info->outputLatency : 0.0;
}

bool PortAudioOutput::take_underflow() { return std::exchange(d_->underflow, false); }

bool PortAudioOutput::discard() {
  if (!d_->stream) return false;
  // An abort drops the device's buffer; the restart leaves it empty and ready, and the next write
  // starts it playing.
  Pa_AbortStream(d_->stream);
  const PaError err = Pa_StartStream(d_->stream);
  if (err != paNoError) {
    console(QStringLiteral("⚠️ Audioausgabe: Neustart nach dem Verwerfen fehlgeschlagen: ") + pa_text(err));
    return false;
  }
  d_->underflow = false;
  return true;
}

double PortAudioOutput::pending() {
  if (!d_->stream || d_->capacity <= 0 || d_->rate <= 0) return -1.0;
  const long room = Pa_GetStreamWriteAvailable(d_->stream);
  if (room < 0) return -1.0;
  // A device may hand out more room later than at the start.
  d_->capacity = std::max(d_->capacity, room);
  return double(d_->capacity - room) / d_->rate;
}

long PortAudioOutput::buffer_frames() const { return d_->capacity; }

AudioOutputFactory portaudio_output_factory(std::chrono::milliseconds stall_limit, double min_latency_s) {
  return [stall_limit, min_latency_s](int rate, int channels, int frames, QString* error) {
    return PortAudioOutput::open(rate, channels, frames, error, stall_limit, min_latency_s);
  };
}

// ---- Under the sound device lock ----------------------------------------------------------------

namespace {

class LockedOutput : public AudioOutputStream {
 public:
  LockedOutput(std::shared_ptr<AudioOutputStream> inner, std::chrono::milliseconds close_wait)
      : inner_(std::move(inner)), close_wait_(close_wait) {}
  ~LockedOutput() override { close(); }
  WriteResult write(const int16_t* samples, size_t frames, QString* error) override {
    if (!inner_) return WriteResult::Closed;
    return inner_->write(samples, frames, error);
  }
  void close() override {
    std::shared_ptr<AudioOutputStream> s = std::move(inner_);
    if (!s) return;
    // Handed over, the close keeps the stream alive until it has run.
    sound_device_lock().close(SoundDirection::Output, [s] { s->close(); }, close_wait_);
  }
  double latency() override { return inner_ ? inner_->latency() : 0.0; }
  bool take_underflow() override { return inner_ && inner_->take_underflow(); }
  bool discard() override { return inner_ && inner_->discard(); }
  double pending() override { return inner_ ? inner_->pending() : -1.0; }
  void set_interrupt(std::function<bool()> interrupted) override {
    if (inner_) inner_->set_interrupt(std::move(interrupted));
  }

 private:
  std::shared_ptr<AudioOutputStream> inner_;
  std::chrono::milliseconds close_wait_;
};

}  // namespace

AudioOutputFactory locked_output_factory(AudioOutputFactory inner, SoundDeviceWaits waits) {
  return [inner = std::move(inner), waits](int rate, int channels, int frames,
                                           QString* error) -> std::unique_ptr<AudioOutputStream> {
    std::unique_ptr<AudioOutputStream> opened;
    QString why;
    const bool got = sound_device_lock().open(
        SoundDirection::Output,
        [&] {
          if (inner) opened = inner(rate, channels, frames, &why);
          return bool(opened);
        },
        waits.open);
    if (!got) why = sound_device_busy_text(SoundDirection::Output);
    if (!opened) {
      if (error) *error = why.isEmpty() ? QStringLiteral("Audioausgabe nicht geöffnet") : why;
      return nullptr;
    }
    return std::make_unique<LockedOutput>(std::shared_ptr<AudioOutputStream>(std::move(opened)), waits.close);
  };
}

// ---- Output slot --------------------------------------------------------------------------------

void RealtimeOutputSlot::set(std::unique_ptr<AudioOutputStream> stream) {
  std::unique_ptr<AudioOutputStream> old;
  {
    std::lock_guard<std::mutex> lock(_realtime_stream_lock);
    if (taken_) {
      old = std::move(stream);
    } else {
      if (stream && interrupt_) stream->set_interrupt(interrupt_);
      old = std::exchange(_realtime_audio_out, std::move(stream));
    }
  }
  if (old) old->close();
}

std::unique_ptr<AudioOutputStream> RealtimeOutputSlot::take() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  taken_ = true;
  return std::move(_realtime_audio_out);
}

bool RealtimeOutputSlot::has_stream() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  return bool(_realtime_audio_out);
}

WriteResult RealtimeOutputSlot::write(const int16_t* samples, size_t frames, QString* error) {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  if (!_realtime_audio_out) return WriteResult::Closed;
  return _realtime_audio_out->write(samples, frames, error);
}

double RealtimeOutputSlot::latency() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  return _realtime_audio_out ? _realtime_audio_out->latency() : 0.0;
}

bool RealtimeOutputSlot::take_underflow() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  return _realtime_audio_out && _realtime_audio_out->take_underflow();
}

bool RealtimeOutputSlot::discard() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  return _realtime_audio_out && _realtime_audio_out->discard();
}

double RealtimeOutputSlot::pending() {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  return _realtime_audio_out ? _realtime_audio_out->pending() : -1.0;
}

void RealtimeOutputSlot::set_interrupt(std::function<bool()> interrupted) {
  std::lock_guard<std::mutex> lock(_realtime_stream_lock);
  interrupt_ = std::move(interrupted);
  if (_realtime_audio_out) _realtime_audio_out->set_interrupt(interrupt_);
}

// ---- Queue --------------------------------------------------------------------------------------

bool RealtimeAudioQueue::put(QByteArray block) {
  bool first_drop = false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offered_.fetch_add(1);
    if (!dropping_ && size_t(block.size()) > max_bytes_ - std::min(bytes_, max_bytes_)) {
      dropping_ = true;
      first_drop = true;
    }
    if (dropping_) {
      dropped_.fetch_add(uint64_t(block.size()));
    } else {
      bytes_ += size_t(block.size());
      blocks_.push_back(std::move(block));
      taken = true;
    }
  }
  if (first_drop) {
    console(QStringLiteral("⚠️ Realtime-Antwort: mehr als %1 s Audio warten aufs Abspielen – weitere Audiodaten "
                           "werden verworfen, bis das Wartende abgespielt ist")
                .arg(QString::number(double(max_bytes_) / 2.0 / RT_SAMPLE_RATE, 'g', 4)));
  }
  if (taken) cv_.notify_one();
  return taken;
}

void RealtimeAudioQueue::put_end_marker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = true;
  }
  cv_.notify_all();
}

RealtimeAudioQueue::Entry RealtimeAudioQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t at_start = epoch_.load();
  cv_.wait_for(lock, timeout, [this, at_start] { return !blocks_.empty() || end_ || epoch_.load() != at_start; });
  Entry e;
  e.epoch = epoch_.load();
  if (!blocks_.empty()) {
    e.kind = Entry::Block;
    e.data = std::move(blocks_.front());
    blocks_.pop_front();
    bytes_ -= size_t(e.data.size());
    if (blocks_.empty()) dropping_ = false;  // played out: the next answer audio is taken again
  } else if (end_) {
    e.kind = Entry::End;
  }
  return e;
}

void RealtimeAudioQueue::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.clear();
    end_ = false;
    bytes_ = 0;
    dropping_ = false;
    epoch_.fetch_add(1);
  }
  cv_.notify_all();  // the player throws away what the device still holds at once
}

bool RealtimeAudioQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.empty() && !end_;
}

size_t RealtimeAudioQueue::queued_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

// ---- Player -------------------------------------------------------------------------------------

RealtimeAudioPlayer::RealtimeAudioPlayer(std::shared_ptr<RealtimeAudioQueue> queue,
                                         std::shared_ptr<RealtimeOutputSlot> output, RealtimePlayerHooks hooks,
                                         RealtimePlayerOptions options)
    : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  state_->output = std::move(output);
  state_->hooks = std::move(hooks);
  state_->options = options;
}

RealtimeAudioPlayer::~RealtimeAudioPlayer() {
  if (!thread_.joinable()) return;
  if (finished()) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own state and ends at its next marker or empty poll
  }
}

void RealtimeAudioPlayer::start() {
  if (thread_.joinable()) return;
  std::shared_ptr<State> s = state_;
  thread_ = std::thread([s] {
    run_guarded("realtime audio player", [&] { run(s); });
    {
      std::lock_guard<std::mutex> lock(s->done_mutex);
      s->done = true;
    }
    s->done_cv.notify_all();
  });
}

bool RealtimeAudioPlayer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->done_mutex);
  return state_->done_cv.wait_for(lock, timeout, [this] { return state_->done; });
}

bool RealtimeAudioPlayer::finished() const {
  std::lock_guard<std::mutex> lock(state_->done_mutex);
  return state_->done;
}

void RealtimeAudioPlayer::run(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  // Lip events leave on the clock's thread when their audio leaves the device.
  {
    auto clock = std::make_unique<LipClock>([&s](LipClock::Kind kind) {
      if (kind == LipClock::Kind::Frame) {
        if (s.hooks.next_frame) s.hooks.next_frame();
      } else if (s.hooks.answer_idle) {
        s.hooks.answer_idle();
      }
    });
    std::lock_guard<std::mutex> lock(s.clock_mutex);
    s.clock = std::move(clock);
  }
  // A write that waits for room gives up as soon as a barge-in or stop empties the queue.
  s.output->set_interrupt([&s] { return must_discard(s); });
  struct Finish {
    State& s;
    ~Finish() {
      s.output->set_interrupt({});
      std::unique_ptr<LipClock> clock;
      {
        std::lock_guard<std::mutex> lock(s.clock_mutex);
        clock = std::move(s.clock);
      }
      clock.reset();  // what is not due yet belongs to audio nobody hears any more
    }
  } finish{s};

  const int slots_per_poll = std::max(1, int(s.options.poll.count() * RT_SAMPLE_RATE / 1000 / RT_SLOT_SAMPLES));
  for (;;) {
    if (must_discard(s)) discard_held(s);
    // The last answer audio has long left the device: a later emptying has nothing to throw away.
    if (s.holding && std::chrono::steady_clock::now() > s.held_until + std::chrono::milliseconds(200)) s.holding = false;
    // With an echo canceller the device is paced by silence slots instead of the poll wait.
    const bool fill = s.options.echo && s.output->has_stream();
    RealtimeAudioQueue::Entry e = s.queue->get(fill ? std::chrono::milliseconds(0) : s.options.poll);
    if (e.kind == RealtimeAudioQueue::Entry::End) {
      if (s.holding) discard_held(s);  // the stop: silent at once, not after the device has played out
      return;
    }
    if (e.kind == RealtimeAudioQueue::Entry::Block) {
      s.got_first_chunk = true;
      s.silence_count = 0;
      s.silence_run = 0;
      s.playing = true;
      const bool go_on = play_block(s, e.data, e.epoch);
      s.playing = false;
      if (!go_on) return;
      continue;
    }
    if (must_discard(s)) continue;  // woken by the emptying itself
    if (fill) {
      if (!play_silence(s)) return;
      if (++s.silence_slots < slots_per_poll) continue;
      s.silence_slots = 0;
    }
    // Nothing within the poll time.
    if (!s.got_first_chunk) continue;
    if (++s.silence_count >= s.options.idle_polls) {
      const uint64_t frames = s.frames_written - s.frames_at_last_idle;
      console(QStringLiteral("🔊 Realtime-Antwort abgespielt: %1 s, %2 Lippenbilder")
                  .arg(double(frames) / RT_SAMPLE_RATE, 0, 'f', 2)
                  .arg(s.lip_frames - s.lip_frames_at_last_idle));
      s.frames_at_last_idle = s.frames_written;
      s.lip_frames_at_last_idle = s.lip_frames;
      // The idle time counts from the hand-over of the last slot; that slot was heard later by its delay.
      put_lip_event(s, LipClock::Kind::Idle,
                    std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(s.last_delay.load())));
      s.silence_count = 0;
      s.got_first_chunk = false;
    }
    if (s.hooks.session_active && !s.hooks.session_active()) return;
  }
}

bool RealtimeAudioPlayer::must_discard(const State& s) { return s.holding && s.queue->epoch() != s.held_epoch; }

void RealtimeAudioPlayer::discard_held(State& s) {
  s.holding = false;
  s.audible_until = 0;
  const size_t dropped = s.clock ? s.clock->drop_frames() : 0;
  s.dropped_lip_frames += dropped;
  if (s.output->discard()) ++s.discards;
}

void RealtimeAudioPlayer::put_lip_event(State& s, LipClock::Kind kind, std::chrono::steady_clock::time_point due) {
  // Due now and nothing before it: at once, on this thread.
  if (due <= std::chrono::steady_clock::now() && s.clock->waiting() == 0) {
    if (kind == LipClock::Kind::Frame) {
      if (s.hooks.next_frame) s.hooks.next_frame();
    } else if (s.hooks.answer_idle) {
      s.hooks.answer_idle();
    }
    return;
  }
  s.clock->put(kind, due);
}

std::chrono::steady_clock::time_point RealtimeAudioPlayer::due_after_write(State& s) {
  const auto now = std::chrono::steady_clock::now();
  double delay = s.output->pending();
  if (delay < 0) delay = s.output->latency();  // what the stream reports, when it cannot measure
  if (!(delay > 0)) delay = 0.0;
  s.last_delay = delay;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
}

bool RealtimeAudioPlayer::play_block(State& s, const QByteArray& block, uint64_t epoch) {
  const std::vector<bool> profile = block_loudness_profile(block.constData(), size_t(block.size()));
  const size_t size = size_t(block.size());
  int16_t slot[RT_SLOT_SAMPLES];
  for (size_t i = 0;; ++i) {
    const size_t offset = i * RT_SLOT_BYTES;
    if (offset >= size || size - offset < 2) break;
    // Emptied meanwhile (barge-in or stop): the rest of this block is not played.
    if (s.queue->epoch() != epoch) break;
    if (!s.holding || s.held_epoch != epoch) {
      s.holding = true;
      s.held_epoch = epoch;
      s.held_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);  // until the write says
    }
    const size_t frames = std::min<size_t>(RT_SLOT_BYTES, size - offset) / 2;
    std::memcpy(slot, block.constData() + offset, frames * 2);
    QString error;
    const WriteResult r = s.output->write(slot, frames, &error);
    if (r == WriteResult::Closed) return false;
    if (r == WriteResult::Interrupted) break;  // the loop throws away what the device holds
    if (r == WriteResult::Lost) {
      console(QStringLiteral("❌ Realtime Audioausgabe verloren: ") + error);
      if (s.hooks.output_lost) s.hooks.output_lost(error);
      return false;
    }
    if (r == WriteResult::Failed) {
      if (s.options.echo) s.options.echo->reset();
      break;  // the next block is tried again
    }
    const auto due = due_after_write(s);
    s.held_until = due;
    s.audible_until = due.time_since_epoch().count();
    feed_echo(s, slot, frames);
    s.frames_written += frames;
    const bool loud = i < profile.size() && profile[i];
    if (s.hooks.slot_written) s.hooks.slot_written(frames, loud);
    if (s.lips.on_slot(loud, int(frames))) {
      ++s.lip_frames;
      put_lip_event(s, LipClock::Kind::Frame, due);
    }
  }
  return true;
}

bool RealtimeAudioPlayer::play_silence(State& s) {
  using clock = std::chrono::steady_clock;
  constexpr auto slot_time = std::chrono::microseconds(RT_SLOT_SAMPLES * 1000000LL / RT_SAMPLE_RATE);
  // Further ahead than any device buffer: a real device blocks the write long before this.
  constexpr auto lead = std::chrono::milliseconds(300);
  if (s.silence_run == 0) s.silence_since = clock::now();
  const clock::time_point due = s.silence_since + slot_time * int64_t(s.silence_run) - lead;
  if (clock::now() < due) std::this_thread::sleep_until(due);
  ++s.silence_run;
  int16_t slot[RT_SLOT_SAMPLES] = {};
  QString error;
  const WriteResult r = s.output->write(slot, RT_SLOT_SAMPLES, &error);
  if (r == WriteResult::Closed) return false;
  if (r == WriteResult::Interrupted) return true;
  if (r == WriteResult::Lost) {
    console(QStringLiteral("❌ Realtime Audioausgabe verloren: ") + error);
    if (s.hooks.output_lost) s.hooks.output_lost(error);
    return false;
  }
  if (r == WriteResult::Failed) {
    s.options.echo->reset();
    // A device that fails at once must not turn this loop into a busy one.
    std::this_thread::sleep_for(std::chrono::milliseconds(RT_SLOT_SAMPLES * 1000 / RT_SAMPLE_RATE));
    return true;
  }
  feed_echo(s, slot, RT_SLOT_SAMPLES);
  return true;
}

void RealtimeAudioPlayer::feed_echo(State& s, const int16_t* samples, size_t frames) {
  if (!s.options.echo) return;
  if (s.output->take_underflow()) s.options.echo->reset();
  s.options.echo->render(samples, frames);
}

}  // namespace orvel
