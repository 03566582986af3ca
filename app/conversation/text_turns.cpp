/*
 * Provides the text and picture steps of a typed turn; the only state kept between calls is the
 * unfinished word in AnswerWordBuffer. Answer pieces enter push(), which releases them up to the
 * last separator with number words converted, and take_rest() must follow the last piece to fetch
 * what is left. Pictures are read by read_image_guarded() and packed by
 * encode_image_for_session(); both report failure through an error text in their result.
 */
#include "conversation/text_turns.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include "conversation/number_words.h"

namespace orvel {

const char IMAGE_SESSION_PROMPT[] =
    "Der Nutzer hat dir gerade einen Anhang gesendet. Sage jetzt nur diesen kurzen Satz in der Sprache "
    "des Nutzers: Danke, du hast mir einen Anhang gesendet. Was möchtest du darüber wissen? Beschreibe "
    "den Anhang nicht von dir aus. Beantworte danach seine Fragen dazu anhand des Bildes.";
const char IMAGE_QUESTION[] = "Was siehst du auf diesem Bild?";
const char NOTE_IMAGE_NO_SESSION[] = "Bild: keine aktive Sitzung. Bitte zuerst Sprechen starten.";
const char NOTE_IMAGE_NO_KEY[] = "Bild: kein Zugangsschlüssel in der Sitzung.";
const char NOTE_ATTACH_NOT_READY[] = "Anhang: Sitzung nicht bereit.";
const char NOTE_ATTACH_ERROR[] = "Anhang: Fehler: ";
const char NOTE_ATTACH_START_FIRST[] =
    "Bitte zuerst auf „Sprechen starten“ tippen und dann das Bild anhängen.";
const char NOTE_RED[] = "#f87171";
const char NOTE_GREY[] = "gray";
const char HEADER_COLOR[] = "#00b4d8";
const char USER_TEXT_COLOR[] = "rgba(255,255,255,0.88)";
const char USER_LABEL[] = "DU";
const char ASSISTANT_LABEL[] = "ORVEL";

QString speaker_header_html(const QString& label) {
  // Both values go into one arg() call, so a "%1" inside the label is not taken for a place
  // marker.
  return QStringLiteral("<span style=\"color:%1;font-weight:400;letter-spacing:2px;\">%2 ›</span>")
      .arg(QLatin1String(HEADER_COLOR), label.toHtmlEscaped());
}

QString italic_note_html(const QString& text, const QString& color) {
  return QStringLiteral("<span style=\"color:%1;\"><i>%2</i></span>").arg(color.toHtmlEscaped(), escape_for_chat(text));
}

QString attach_error_html(const QString& error) {
  // Cut before escaping so that no entity is cut in half.
  return italic_note_html(QString::fromUtf8(NOTE_ATTACH_ERROR) + error.left(160), QLatin1String(NOTE_RED));
}

QString escape_for_chat(const QString& text) {
  // Escaping has to come first, otherwise the <br> tags added below would be escaped too and show
  // up as text.
  QString out = text.toHtmlEscaped();
  // Windows line ends are reduced before the single "\n" is replaced, so no stray "\r" stays in
  // front of a <br>.
  out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  out.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  return out;
}

namespace {
bool is_separator(QChar c) {
  if (c.isSpace()) return true;
  switch (c.unicode()) {
    case ',': case '.': case ';': case ':': case '!': case '?': case '-': case 0x2013 /* – */:
    case '(': case ')':
      return true;
    default:
      return false;
  }
}
}  // namespace

// Searches from the end, so the first separator found is the last one in the text: "zwei und zwan"
// gives "zwei und " and "zwan". Text ending in a separator leaves an empty rest.
std::pair<QString, QString> split_after_last_separator(const QString& text) {
  for (int i = text.size() - 1; i >= 0; --i) {
    if (is_separator(text.at(i))) return {text.left(i + 1), text.mid(i + 1)};
  }
  return {QString(), text};
}

QString AnswerWordBuffer::push(const QString& piece) {
  _buf += piece;
  auto [ready, rest] = split_after_last_separator(_buf);
  // The unfinished word stays for the next call: "zwanzig" returns nothing, and a following
  // "tausend " releases "zwanzigtausend " as a whole.
  _buf = rest;
  return ready.isEmpty() ? QString() : _de_number_words_to_digits(ready);
}

QString AnswerWordBuffer::take_rest() {
  // Copied before the buffer is cleared; a second call in a row therefore returns an empty string.
  const QString rest = _buf;
  _buf.clear();
  return rest.isEmpty() ? QString() : _de_number_words_to_digits(rest);
}

const QStringList WINDOW_DROP_EXTENSIONS = {
    QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
    QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("tif"), QStringLiteral("tiff")};
// Narrower than the window list: gif, tif and tiff are not accepted here.
const QStringList BUBBLE_DROP_EXTENSIONS = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                            QStringLiteral("bmp"), QStringLiteral("webp")};

bool has_window_drop_extension(const QString& path) {
  return WINDOW_DROP_EXTENSIONS.contains(QFileInfo(path).suffix().toLower());
}

bool has_bubble_drop_extension(const QString& path) {
  const QString lower = path.toLower();
  for (const QString& ext : BUBBLE_DROP_EXTENSIONS) {
    if (lower.endsWith(QLatin1Char('.') + ext)) return true;
  }
  return false;
}

// Time 1700000000000, random 255 and source "A.PNG" give "img_1700000000000_000000ff.png". The
// extension is filled in last, so a percent sign in it cannot be taken for a place marker.
QString pending_image_file_name(const QString& source_path, qint64 msecs_since_epoch, quint32 random) {
  const QString suffix = QFileInfo(source_path).suffix().toLower();
  const QString ext = suffix.isEmpty() ? QStringLiteral(".jpg") : QLatin1Char('.') + suffix;
  return QStringLiteral("img_%1_%2%3")
      .arg(msecs_since_epoch)
      .arg(random, 8, 16, QLatin1Char('0'))
      .arg(ext);
}

bool image_within_decode_limit(const QSize& size) {
  // Multiplied in 64 bits because 100000 x 100000 would overflow an int. The limit itself is still
  // accepted: 8000 x 5000 is exactly 40000000 pixels.
  return size.isValid() && qint64(size.width()) * qint64(size.height()) <= IMAGE_MAX_DECODE_PIXELS;
}

QString image_too_large_error(const QSize& size) {
  return QStringLiteral("Bild ist zu groß (%1 × %2 Pixel)").arg(size.width()).arg(size.height());
}

ImageReadResult read_image_guarded(const QString& path, const QSize& fit_within) {
  ImageReadResult result;
  QImageReader reader(path);
  // Applies the orientation stored in the file while reading. The declared size is the one before
  // that turn, so a picture rotated by 90 degrees has width and height swapped against
  // source_size.
  reader.setAutoTransform(true);
  if (!reader.canRead()) {
    result.error = QFileInfo::exists(path) ? QStringLiteral("Kein lesbares Bild: %1").arg(QFileInfo(path).fileName())
                                           : QStringLiteral("Datei nicht gefunden: %1").arg(QFileInfo(path).fileName());
    return result;
  }
  const QSize declared = reader.size();
  result.source_size = declared;
  if (declared.isValid()) {
    QSize target;
    if (!image_within_decode_limit(declared)) {
      // Only JPEG decodes straight into a smaller size; every other format would need the full
      // picture in memory first.
      const QByteArray fmt = reader.format().toLower();
      if (fmt != "jpeg" && fmt != "jpg") {
        result.error = image_too_large_error(declared);
        return result;
      }
      target = fit_within.isValid() ? fit_within : QSize(CHAT_IMAGE_MAX_SIDE, CHAT_IMAGE_MAX_SIDE);
      // With no fit_within, a JPEG of 10000 x 8000 (80 million pixels) gets the target 2048 x
      // 1638.
      target = declared.scaled(target, Qt::KeepAspectRatio);
    }
    // For a picture inside the limit the target was never set and is invalid, so it is decoded at
    // its own size.
    if (target.isValid() && !target.isEmpty()) reader.setScaledSize(target);
  }
  // canRead() looks only at the start of the data, so a truncated or damaged file can still fail
  // here.
  QImage image = reader.read();
  if (image.isNull()) {
    result.error = QStringLiteral("Bild nicht lesbar: %1").arg(reader.errorString());
    return result;
  }
  // Only ever shrinks. It is also needed after a reduced decode, since the orientation turn can
  // push a side beyond a fit_within that is not square.
  if (fit_within.isValid() && (image.width() > fit_within.width() || image.height() > fit_within.height())) {
    image = image.scaled(fit_within, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  result.image = std::move(image);
  return result;
}

namespace {
// Returns an empty array when the writer fails; the caller uses emptiness as its failure sign.
QByteArray encode_jpeg(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image)) return {};
  return bytes;
}
}  // namespace

SessionImage encode_image_for_session(const QImage& source) {
  SessionImage out;
  if (source.isNull()) {
    out.error = QStringLiteral("Bild ist leer");
    return out;
  }
  QImage image = source;
  // Both sides are tested, so upright and wide pictures are limited alike: 1600 x 1000 becomes 800
  // x 500, smaller ones keep their size.
  if (image.width() > SESSION_IMAGE_MAX_SIDE || image.height() > SESSION_IMAGE_MAX_SIDE) {
    image = image.scaled(SESSION_IMAGE_MAX_SIDE, SESSION_IMAGE_MAX_SIDE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // JPEG has no transparency; a picture with alpha is flattened as its colour channels are.
  if (image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_RGB32);
  int quality = SESSION_JPEG_FIRST_QUALITY;
  QByteArray jpeg = encode_jpeg(image, quality);
  // Tries 75, 60, 45 and 30, each time from the uncompressed image so that losses do not add up.
  // At 30 the loop ends whatever the size, and a failed encoding ends it at once.
  while (!jpeg.isEmpty() && jpeg.size() > SESSION_IMAGE_MAX_BYTES && quality > SESSION_JPEG_LAST_QUALITY) {
    quality -= SESSION_JPEG_QUALITY_STEP;
    jpeg = encode_jpeg(image, quality);
  }
  if (jpeg.isEmpty()) {
    out.error = QStringLiteral("JPEG-Kodierung fehlgeschlagen");
    return out;
  }
  out.jpeg = jpeg;
  out.base64 = jpeg.toBase64();
  // The quality of the encoding that was kept, not the one first tried.
  out.quality = quality;
  out.size = image.size();
  return out;
}

}  // namespace orvel
