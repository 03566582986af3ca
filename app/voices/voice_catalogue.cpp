/*
 * Holds the table of Qwen voices and answers questions about a voice by its name. Gender is not a
 * field of its own: it is read from the first word of the description, and the rest of that text
 * serves as the characterisation. The speech voice in turn follows from the gender, so the wording
 * of the table steers these results. Sample addresses are built from configuration and do not
 * consult the table.
 */
#include "voices/voice_catalogue.h"

#include "core/config_store.h"
#include "core/endpoints.h"

namespace orvel {

// Each description must begin with exactly "Weiblich" or "Männlich", followed by an en dash; with
// another first word qwen_voice_gender would report none.
const std::array<QwenVoice, QWEN_VOICE_COUNT> QWEN_VOICES = {{
    {"Tina", "Weiblich – sanft, warm, gelassen"},
    {"Jennifer", "Weiblich – amerikanisch, hochwertig"},
    {"Katerina", "Weiblich – reif, ausdrucksstark"},
    {"Serena", "Weiblich – sanft, ruhig"},
    {"Maia", "Weiblich – intelligent, sanft"},
    {"Cindy", "Weiblich – jung, Taiwan-Akzent"},
    {"Liora Mira", "Weiblich – warm, alltäglich"},
    {"Sunnybobi", "Weiblich – fröhlich, verspielt"},
    {"Qiao", "Weiblich – süß, persönlich"},
    {"Momo", "Weiblich – verspielt, lustig"},
    {"Angel", "Weiblich – süß, leicht Taiwan-Akzent"},
    {"Mia", "Weiblich – ruhig, Lifestyle"},
    {"Mione", "Weiblich – reif, britisch, intelligent"},
    {"Roya", "Weiblich – sportlich, freigeistig"},
    {"Arda", "Weiblich – klar, warm"},
    {"Griet", "Weiblich – reif, niederländisch"},
    {"Eliška", "Weiblich – mitteleuropäisch, warm"},
    {"Marina", "Weiblich – multikulturell"},
    {"Siiri", "Weiblich – ruhig, finnisch"},
    {"Ingrid", "Weiblich – norwegisch"},
    {"Sigga", "Weiblich – isländisch, intellektuell"},
    {"Bea", "Weiblich – philippinisch, süß"},
    {"Chloe", "Weiblich – malaysisch"},
    {"Sonrisa", "Weiblich – lateinamerikanisch, warm"},
    {"Hana", "Weiblich – vietnamesisch, reif"},
    {"Sohee", "Weiblich – koreanisch, herzlich"},
    {"Ono Anna", "Weiblich – japanisch, verspielt"},
    {"Ethan", "Männlich – warm, energisch"},
    {"Ryan", "Männlich – rhythmisch, dramatisch"},
    {"Aiden", "Männlich – junger Amerikaner, lässig"},
    {"Andre", "Männlich – magnetisch, natürlich"},
    {"Raymond", "Männlich – klar, homebody"},
    {"Theo Calm", "Männlich – ruhig, heilsam"},
    {"Harvey", "Männlich – tief, melancholisch, weise"},
    {"Evan", "Männlich – jung, sympathisch"},
    {"Wil", "Männlich – Hongkong-Taiwan-Akzent"},
    {"Li Cassian", "Männlich – zurückhaltend, besonnen"},
    {"Joyner", "Männlich – lustig, bodenständig"},
    {"Gold", "Männlich – Westküste, Rapper-Stil"},
    {"Lenn", "Männlich – deutsch, jung, rational"},
    {"Emilien", "Männlich – französisch, romantisch"},
    {"Radio Gol", "Männlich – Fußballkommentator, leidenschaftlich"},
    {"Alek", "Männlich – russisch, kalt aber warm"},
    {"Rizky", "Männlich – indonesisch, jung"},
    {"Dolce", "Männlich – italienisch, entspannt"},
    {"Jakub", "Männlich – polnisch, charismatisch"},
    {"Bodega", "Männlich – spanisch, enthusiastisch"},
}};

QString gender_word(VoiceGender g) {
  switch (g) {
    case VoiceGender::female: return QStringLiteral("Weiblich");
    case VoiceGender::male: return QStringLiteral("Männlich");
    default: return {};
  }
}

// Compares the whole name, case included, so "jennifer" is not found. The result points into the
// constant table and must not be freed; it is null for an unknown name.
static const QwenVoice* find_voice(const QString& name) {
  for (const auto& v : QWEN_VOICES) {
    if (name == QString::fromUtf8(v.name)) return &v;
  }
  return nullptr;
}

VoiceGender qwen_voice_gender(const QString& name) {
  const QwenVoice* v = find_voice(name);
  if (!v) return VoiceGender::none;
  const QString d = QString::fromUtf8(v->description);
  if (d.startsWith(gender_word(VoiceGender::female))) return VoiceGender::female;
  if (d.startsWith(gender_word(VoiceGender::male))) return VoiceGender::male;
  return VoiceGender::none;
}

bool is_qwen_voice(const QString& name) { return find_voice(name) != nullptr; }

QString qwen_voice_characterisation(const QwenVoice& v) {
  const QString d = QString::fromUtf8(v.description);
  // Cuts at the first en dash (U+2013), not a hyphen, so "Männlich – Hongkong-Taiwan-Akzent" gives
  // "Hongkong-Taiwan-Akzent". Without a dash the whole description is returned.
  const int dash = d.indexOf(QChar(0x2013));
  return dash < 0 ? d.trimmed() : d.mid(dash + 1).trimmed();
}

// An empty URL has two meanings: with error empty, no address is configured; with error filled,
// the configured one could not be resolved. error may be null, and it is cleared first so that an
// old message cannot be mistaken for a new failure.
QUrl qwen_wav_url(const QString& name, QString* error) {
  if (error) error->clear();
  const bool set = !qEnvironmentVariableIsEmpty("ORVEL_QWEN_VOICE_SAMPLES_URL") ||
                   !cfg_str(_load_config(), "qwen_voice_samples_url").trimmed().isEmpty();
  if (!set) return {};  // no sample addresses known
  const EndpointResult base = resolve_endpoint("qwen_voice_samples_url", "ORVEL_QWEN_VOICE_SAMPLES_URL", {});
  if (!base.ok) {
    if (error) *error = base.error;
    return {};
  }
  // Trailing slashes are removed so that exactly one separates base and file name. The name is
  // percent-encoded as a single path segment: "Ono Anna" becomes "Ono%20Anna.wav", and a slash
  // inside a name would not open a new folder.
  QString text = base.url.toString(QUrl::FullyEncoded);
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return QUrl(text + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
                  QStringLiteral(".wav"),
              QUrl::StrictMode);
}

// Maps a catalogue voice to the German speech voice of the same gender, so "Ryan" gives
// "de-DE-ConradNeural". A name outside the catalogue is returned unchanged, which lets a speech
// voice name pass straight through.
QString speech_voice_for(const QString& name) {
  switch (qwen_voice_gender(name)) {
    case VoiceGender::female: return QStringLiteral("de-DE-KatjaNeural");
    case VoiceGender::male: return QStringLiteral("de-DE-ConradNeural");
    default: return name;
  }
}

}  // namespace orvel
