/*
 * Shares SDL_mixer's one music stream between players that do not know of each other. A player
 * calls ensure_open(), then load(), and hands the returned ticket to play(), playing() and
 * release(), which compare it with ticket_ and so leave music loaded later alone. The mutex is
 * recursive because methods that hold it call is_open(), which takes it again. last_use_ms_ and
 * holds_ decide when close_if_idle() may give the device back.
 */
#include "speech/mixer_stream.h"

#include <SDL.h>
#include <SDL_mixer.h>

namespace orvel {

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MixerStream& MixerStream::instance() {
  static MixerStream* s = new MixerStream;  // never destroyed: players may run until the process ends
  return *s;
}

bool MixerStream::is_open() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  int rate = 0, channels = 0;
  Uint16 format = 0;
  return Mix_QuerySpec(&rate, &format, &channels) != 0;
}

void MixerStream::touch() { last_use_ms_.store(steady_ms()); }

bool MixerStream::ensure_open(QString* error) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  touch();
  if (is_open()) return true;
  // Closed under us: what was loaded belongs to the old device.
  if (music_) {
    Mix_FreeMusic(static_cast<Mix_Music*>(music_));
    music_ = nullptr;
    ticket_ = 0;
  }
  if (Mix_OpenAudio(MIXER_RATE, AUDIO_S16SYS, MIXER_CHANNELS, MIXER_CHUNK) != 0) {
    if (error) *error = QStringLiteral("Audio-Mixer nicht verfügbar: ") + QString::fromUtf8(Mix_GetError());
    return false;
  }
  return true;
}

// The caller holds mutex_. Zeroing ticket_ makes the ticket handed out for this music stale, so
// its holder can no longer play or free anything.
void MixerStream::free_current_locked() {
  if (!music_) return;
  Mix_HaltMusic();
  Mix_FreeMusic(static_cast<Mix_Music*>(music_));
  music_ = nullptr;
  ticket_ = 0;
}

uint64_t MixerStream::load(const QString& path, QString* error) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  touch();
  // The old music goes before anything can fail, so after a failed load nothing is loaded and
  // current() is 0.
  free_current_locked();
  if (!is_open()) {
    if (error) *error = QStringLiteral("Audio-Mixer nicht offen");
    return 0;
  }
  Mix_Music* m = Mix_LoadMUS(path.toUtf8().constData());
  if (!m) {
    if (error) *error = QString::fromUtf8(Mix_GetError());
    return 0;
  }
  music_ = m;
  // Numbers are not reused: after loads 1 and 2, play(1) finds ticket_ at 2 and refuses. A failed
  // load uses up no number.
  ticket_ = next_ticket_++;
  return ticket_;
}

bool MixerStream::play(uint64_t ticket, QString* error) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  touch();
  // ticket_ is 0 while nothing is loaded, so a caller's 0 is ruled out before the comparison.
  if (!ticket || ticket != ticket_ || !music_) {
    if (error) *error = QStringLiteral("Musik wurde ersetzt");
    return false;
  }
  if (Mix_PlayMusic(static_cast<Mix_Music*>(music_), 1) != 0) {
    if (error) *error = QString::fromUtf8(Mix_GetError());
    return false;
  }
  return true;
}

bool MixerStream::playing(uint64_t ticket) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return ticket && ticket == ticket_ && music_ && Mix_PlayingMusic() != 0;
}

bool MixerStream::playing_any() {
  // No lock: asked on every clock tick, and SDL_mixer guards its own state here.
  int rate = 0, channels = 0;
  Uint16 format = 0;
  return Mix_QuerySpec(&rate, &format, &channels) != 0 && Mix_PlayingMusic() != 0;
}

void MixerStream::release(uint64_t ticket) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (ticket && ticket == ticket_) free_current_locked();
}

void MixerStream::stop_all() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (music_) {
    free_current_locked();
  } else if (is_open()) {
    Mix_HaltMusic();  // music someone else started
  }
}

uint64_t MixerStream::current() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return ticket_;
}

bool MixerStream::close_if_idle(std::chrono::milliseconds idle) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (!is_open()) return false;
  if (holds_.load() > 0 || Mix_PlayingMusic() != 0) {
    touch();  // the idle time counts from the end of the use
    return false;
  }
  // With idle at 5000 and the last use at 10000, a call at 14999 leaves the mixer open and one at
  // 15000 closes it.
  if (steady_ms() - last_use_ms_.load() < idle.count()) return false;
  free_current_locked();
  while (is_open()) Mix_CloseAudio();  // opened more than once: every open is undone
  return true;
}

}  // namespace orvel
