/*
 * Decides whether a recognised utterance is a wake phrase, and supplies what that decision needs.
 * The phrases are first reduced to those the model can hear and written as a JSON grammar. A
 * finished utterance comes back as JSON and counts only when its text, words and confidences
 * agree. The scripted recogniser answers in the same JSON shape without looking at the audio, and
 * the WAV reader delivers samples from a file.
 */
#include "tray/wake_recognizer.h"

#include <QFile>

#include <cstring>
#include <nlohmann/json.hpp>

namespace orvel {

// Phrases keep their order, and a repeated one is taken once. With "hallo orvel" and "chat öffnen"
// and a model that lacks "öffnen", json becomes ["hallo orvel","[unk]"].
WakeGrammar build_wake_grammar(const QStringList& phrases, const std::function<bool(const std::string&)>& known_word) {
  WakeGrammar g;
  nlohmann::json list = nlohmann::json::array();
  for (const QString& phrase : phrases) {
    const QStringList words = phrase.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool all_known = !words.isEmpty();
    for (const QString& w : words) {
      if (!known_word(w.toStdString())) {
        all_known = false;
        break;
      }
    }
    if (!all_known || g.phrases.contains(phrase)) continue;
    g.phrases << phrase;
    list.push_back(phrase.toStdString());
  }
  // Leaving before "[unk]" is added keeps json empty, so a grammar without phrases can be told
  // from a usable one.
  if (g.phrases.isEmpty()) return g;
  list.push_back("[unk]");
  g.json = list.dump();
  return g;
}

bool is_wake_detection(const std::string& result_json, const QStringList& phrases, double min_confidence) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json j = nlohmann::json::parse(result_json, nullptr, false);
  if (!j.is_object()) return false;
  const auto text_it = j.find("text");
  if (text_it == j.end() || !text_it->is_string()) return false;
  const QString text = QString::fromStdString(text_it->get<std::string>()).simplified();
  if (text.isEmpty() || !phrases.contains(text)) return false;
  const auto words = j.find("result");
  if (words == j.end() || !words->is_array() || words->empty()) return false;  // no confidences: no word
  QStringList heard;
  for (const auto& w : *words) {
    if (!w.is_object()) return false;
    const auto conf = w.find("conf");
    const auto word = w.find("word");
    if (conf == w.end() || !conf->is_number() || word == w.end() || !word->is_string()) return false;
    if (conf->get<double>() < min_confidence) return false;
    heard << QString::fromStdString(word->get<std::string>());
  }
  // The checked confidences must cover the whole text: "hallo orvel" with only "orvel" in the
  // result list is no detection.
  return heard.join(QLatin1Char(' ')) == text;
}

namespace {

class ScriptedRecognizer : public WakeRecognizer {
 public:
  ScriptedRecognizer(QString phrase, double conf) : phrase_(std::move(phrase)), conf_(conf) {}
  bool known_word(const std::string&) override { return true; }
  bool start(const std::string&) override { return true; }
  // Only the sample count matters. Two blocks of 5000 give false, then true, since 10000 reaches
  // the 8000 limit; the 2000 left over are dropped.
  bool accept(const int16_t*, int count) override {
    samples_ += count;
    if (samples_ < WAKE_SAMPLE_RATE / 2) return false;
    samples_ = 0;
    return true;
  }
  std::string result() override {
    nlohmann::json words = nlohmann::json::array();
    double t = 0.0;
    for (const QString& w : phrase_.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      words.push_back({{"conf", conf_}, {"start", t}, {"end", t + 0.3}, {"word", w.toStdString()}});
      t += 0.3;
    }
    return nlohmann::json{{"result", words}, {"text", phrase_.toStdString()}}.dump();
  }
  std::string final_result() override { return result(); }

 private:
  QString phrase_;
  double conf_;
  long long samples_ = 0;
};

}  // namespace

std::unique_ptr<WakeRecognizer> make_scripted_recognizer(const QString& script) {
  // The last colon separates the confidence, so the phrase itself may contain colons.
  const int colon = script.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) return nullptr;
  bool ok = false;
  const double conf = script.mid(colon + 1).toDouble(&ok);
  if (!ok) return nullptr;
  return std::make_unique<ScriptedRecognizer>(script.left(colon).simplified(), conf);
}

WavData read_wav_16k_mono(const QString& path) {
  WavData w;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    w.error = QStringLiteral("%1: %2").arg(path, f.errorString());
    return w;
  }
  const QByteArray b = f.readAll();
  // Both readers are little-endian and unchecked: the caller must know that the bytes exist. The
  // quint8 cast keeps bytes from 0x80 up from being sign-extended.
  const auto u16 = [&](int at) { return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8)); };
  const auto u32 = [&](int at) { return quint32(u16(at)) | (quint32(u16(at + 2)) << 16); };
  if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") {
    w.error = QStringLiteral("keine WAV-Datei");
    return w;
  }
  bool fmt_ok = false;
  int pos = 12;
  while (pos + 8 <= b.size()) {
    const QByteArray id = b.mid(pos, 4);
    const quint32 len = u32(pos + 4);
    const int body = pos + 8;
    // The sum is taken in 64 bits because len comes from the file and can exceed an int. A chunk
    // running past the end stops the search.
    if (qint64(body) + len > b.size()) break;
    if (id == "fmt " && len >= 16) {
      fmt_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == quint32(WAKE_SAMPLE_RATE) && u16(body + 14) == 16;
      if (!fmt_ok) {
        w.error = QStringLiteral("WAV muss 16 kHz, mono, 16 Bit PCM sein");
        return w;
      }
    } else if (id == "data" && fmt_ok) {
      // An odd last byte is ignored: 5 bytes give 2 samples.
      w.samples.resize(len / 2);
      std::memcpy(w.samples.data(), b.constData() + body, w.samples.size() * 2);
      w.ok = true;
      return w;
    }
    // Chunks are padded to an even length: a 5-byte chunk with its body at 20 puts the next header
    // at 26.
    pos = body + int(len) + int(len & 1);
  }
  w.error = QStringLiteral("WAV ohne Daten");
  return w;
}

}  // namespace orvel
