#pragma once
// The classic recogniser's ear: an endpointer that takes 16 kHz microphone blocks and cuts out one
// spoken phrase (calibration to the room, wait for speech, record until a pause), the two settings
// it runs with, and the preferred microphone.
//
// The endpointer is pure: it counts time in samples, so the same blocks always give the same phrase.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "realtime/audio_input.h"

namespace orvel {

inline constexpr int RECOGNITION_SAMPLE_RATE = 16000;
inline constexpr int RECOGNITION_CHUNK = 1024;  // samples per analysed buffer (64 ms)

struct RecognizerSettings {
  double energy_threshold = 300.0;    // RMS of a buffer above which it counts as speech
  bool dynamic_energy = false;        // follow the room's loudness while waiting
  double dynamic_damping = 0.15;      // share of the old threshold left after one second
  double dynamic_ratio = 1.5;         // threshold = ratio x room loudness
  double pause_threshold = 1.0;       // seconds of quiet that end a phrase
  double phrase_threshold = 0.3;      // seconds of speech a phrase needs at least
  double non_speaking_duration = 0.5; // seconds of quiet kept on both sides of the phrase
  double calibration = 0.2;           // seconds of room noise measured first
  double timeout = 0.0;               // seconds to wait for speech (0: no limit)
  double phrase_limit = 0.0;          // longest phrase in seconds (0: no limit)
};

// One utterance: fixed threshold 300, pause 1.0 s, quiet 0.3 s, calibration 0.2 s, wait 5 s, no limit.
RecognizerSettings one_shot_recognizer_settings();
// Continuous listening: dynamic threshold, pause 1.0 s, calibration 0.2 s, wait 1 s, phrase 15 s.
RecognizerSettings continuous_recognizer_settings();

// Root mean square of the samples (0 for none).
double block_rms(const int16_t* samples, size_t n);

struct EndpointEvent {
  enum Kind { Phrase, WaitTimeout };
  Kind kind = Phrase;
  QByteArray pcm;  // the phrase (signed 16-bit little-endian), for Phrase
};

class Endpointer {
 public:
  explicit Endpointer(RecognizerSettings settings, int sample_rate = RECOGNITION_SAMPLE_RATE,
                      int chunk = RECOGNITION_CHUNK);

  // Feeds samples of any count; returns what ended with them, in order. After a phrase or a wait
  // that ran out it waits for the next phrase by itself (the wait starts anew, the threshold stays).
  std::vector<EndpointEvent> feed(const int16_t* samples, size_t n);
  std::vector<EndpointEvent> feed(const QByteArray& pcm16);

  double energy_threshold() const { return threshold_; }
  bool calibrating() const { return state_ == State::Calibrating; }
  bool in_phrase() const { return state_ == State::Phrase; }

 private:
  enum class State { Calibrating, Waiting, Phrase };
  void buffer(const int16_t* s, std::vector<EndpointEvent>& out);
  void restart_wait();

  RecognizerSettings s_;
  int chunk_;
  double spb_;  // seconds per buffer
  int pause_buffers_, phrase_buffers_, quiet_buffers_;
  double threshold_;
  State state_ = State::Calibrating;
  double elapsed_ = 0.0;          // of the calibration, then of the current wait
  double phrase_start_ = 0.0;
  int pause_count_ = 0, phrase_count_ = 0;
  std::vector<QByteArray> frames_;  // kept buffers: lead-in, then the phrase
  std::vector<int16_t> partial_;    // samples not yet making a whole buffer
};

// The first device name holding `part` among those that take input; -1 when none does.
int pick_input_device(const QStringList& names, const std::vector<bool>& has_input, const QString& part);

// The microphone of the classic recognition: the first input device whose name holds "EPOS",
// otherwise the system's default input (PortAudio, 16-bit samples).
AudioSourceFactory preferred_microphone_factory();

}  // namespace orvel
