#pragma once
// The one owner of the audio mixer's music stream. SDL_mixer has a single music stream per process;
// this class knows whose Mix_Music is loaded (by ticket), so a new load halts and frees the old one
// and a player frees only its own. Every load, play, stop and free happens under lock() (which
// other parts that touch the music stream take too).
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvel {

// Mixer format of the speech output.
inline constexpr int MIXER_RATE = 44100;
inline constexpr int MIXER_CHANNELS = 2;
inline constexpr int MIXER_CHUNK = 512;
// An open mixer plays silence through the sound server all the time; this long without any use it is
// closed again (and opened on the next use).
inline constexpr std::chrono::milliseconds MIXER_IDLE_CLOSE{5000};

class MixerStream {
 public:
  static MixerStream& instance();

  std::recursive_mutex& lock() { return mutex_; }

  // Opens the mixer when it is not open (never opened, or closed under us). False when no device.
  bool ensure_open(QString* error = nullptr);
  bool is_open();

  // Halts and frees whatever is loaded, then loads the file. A ticket (never 0), or 0 on failure.
  uint64_t load(const QString& path, QString* error = nullptr);
  // Starts the ticket's music once; false when it is no longer the loaded one or playing fails.
  bool play(uint64_t ticket, QString* error = nullptr);
  // Whether the ticket's music is the loaded one and plays.
  bool playing(uint64_t ticket);
  // Whether anything plays on the stream.
  bool playing_any();
  // Halts and frees the ticket's music; nothing when another one is loaded by now.
  void release(uint64_t ticket);
  // Halts and frees whatever is loaded.
  void stop_all();
  // The ticket loaded now (0: none).
  uint64_t current();

  // Closes the mixer when it has not been used for idle: nothing plays, nobody holds it open, and no
  // open, load or play came since. Music that was loaded and has ended is freed with it. True when
  // it closed.
  bool close_if_idle(std::chrono::milliseconds idle = MIXER_IDLE_CLOSE);

  // Keeps the mixer open while it lives, for work in its format outside the lock (decoding).
  class Hold {
   public:
    explicit Hold(MixerStream& m) : m_(m) { m_.holds_.fetch_add(1); }
    ~Hold() {
      m_.touch();
      m_.holds_.fetch_sub(1);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MixerStream& m_;
  };

 private:
  MixerStream() = default;
  void free_current_locked();
  void touch();

  std::recursive_mutex mutex_;
  void* music_ = nullptr;  // Mix_Music*
  uint64_t ticket_ = 0;
  uint64_t next_ticket_ = 1;
  std::atomic<int> holds_{0};
  std::atomic<int64_t> last_use_ms_{0};  // steady clock
};

}  // namespace orvel
