#pragma once
// The widget-free rules of one typed turn: the word buffer that keeps an unfinished word of the
// assistant's answer back, the chat line markup, the image files that may go into the conversation
// and the way a picture is read safely and packed for the realtime session.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace orvel {

// ---- Links to other parts of the program -------------------------------------------------------
// A text turn reaches the realtime session, the classic speech path, the face recognition and the
// chat relay only through these. Each is set by the part that provides it; an unset link means that
// part is not there: the queries answer false (no session) and the requests do nothing but write one
// console line.
struct ConversationHooks {
  // Realtime session.
  std::function<bool()> session_active;        // a session is starting or running
  std::function<bool()> session_exists;        // the session object exists
  std::function<bool()> session_loop_running;  // its event loop runs
  std::function<bool()> session_has_api_key;
  std::function<void()> start_session;         // connect a new session
  std::function<void()> stop_session;
  std::function<void(bool)> set_continuous;    // continuous listening flag of the session
  std::function<void()> toggle_mic_mute;
  // Hands typed text to the session as a user message without a camera picture (not waiting).
  std::function<void(const QString& text)> post_text;
  // The same for a session that is starting: the text goes out once the session is ready, or is
  // dropped with a console line when it never becomes ready.
  std::function<void(const QString& text)> post_text_when_ready;
  // Starts a new session that sends the text once it is ready.
  std::function<void(const QString& text)> start_session_with_text;
  // Hands a JPEG (Base64) with an instruction to the session and asks for an answer (not waiting).
  std::function<void(const QString& jpeg_base64, const QString& instruction)> post_image;
  // Classic speech path (modes other than the realtime ones).
  std::function<void()> classic_click;
  std::function<void()> classic_activate_continuous;
  // Steps an interruption adds after the generation counter went up (speech output, mixer, queues).
  std::vector<std::function<void()>> interrupt_steps;
  // Face recognition waiting for the user's name (outside the realtime modes).
  std::function<void(const QString& text)> take_face_name;
  // The chat relay request; runs on its own background thread.
  std::function<void(const QString& text, const QString& source, const QString& image_path,
                     const QString& camera_b64)>
      relay_request;
};

// ---- Texts of a turn ---------------------------------------------------------------------------
// Instruction sent with a picture the user hands to the session.
extern const char IMAGE_SESSION_PROMPT[];
// Question put into the input for a picture outside the realtime modes.
extern const char IMAGE_QUESTION[];
extern const char NOTE_IMAGE_NO_SESSION[];   // "Bild: keine aktive Sitzung. ..."
extern const char NOTE_IMAGE_NO_KEY[];       // "Bild: kein Zugangsschlüssel in der Sitzung."
extern const char NOTE_ATTACH_NOT_READY[];   // "Anhang: Sitzung nicht bereit."
extern const char NOTE_ATTACH_ERROR[];       // "Anhang: Fehler: " + error
extern const char NOTE_ATTACH_START_FIRST[]; // "Bitte zuerst auf „Sprechen starten“ tippen ..."
// Colour of the red italic notes about pictures.
extern const char NOTE_RED[];
// Colour of the grey italic hints.
extern const char NOTE_GREY[];
// Accent colour of the speaker headers and of the echoed user text.
extern const char HEADER_COLOR[];
extern const char USER_TEXT_COLOR[];
extern const char USER_LABEL[];       // "DU"
extern const char ASSISTANT_LABEL[];  // "ORVEL"

// ---- Chat markup -------------------------------------------------------------------------------
// The speaker header "<label> ›" as a span in the accent colour, normal weight, letter spacing 2 px.
// The label is the program's own text; it is escaped all the same.
QString speaker_header_html(const QString& label);
// A note line in italics of the given colour; the text is escaped.
QString italic_note_html(const QString& text, const QString& color);
// The red note written for an error while sending a picture: the escaped error cut to 160 characters.
QString attach_error_html(const QString& error);
// Text from outside the program, escaped for rich text; line breaks become <br>.
QString escape_for_chat(const QString& text);

// ---- Word buffer -------------------------------------------------------------------------------
// Splits after the last run of separators (white space , . ; : ! ? - – ( )): the part up to and
// including that run, and the rest (an unfinished word). Without a separator everything is rest.
std::pair<QString, QString> split_after_last_separator(const QString& text);

// Collects the pieces of an answer and releases text only up to the last word boundary, so that a
// number word cut across two pieces ("zwanzig" + "tausend") is converted as one word.
class AnswerWordBuffer {
 public:
  // Appends a piece; returns the text that may be shown now (number words converted), maybe empty.
  QString push(const QString& piece);
  // The rest (converted) and an empty buffer.
  QString take_rest();
  void clear() { _buf.clear(); }
  const QString& pending() const { return _buf; }
  QString _buf;
};

// ---- Picture files -----------------------------------------------------------------------------
// Extensions a drop onto the window accepts (lower case, without dot).
extern const QStringList WINDOW_DROP_EXTENSIONS;  // jpg jpeg png gif webp bmp tif tiff
// Endings a drop onto the chat bubble accepts.
extern const QStringList BUBBLE_DROP_EXTENSIONS;  // jpg jpeg png bmp webp
bool has_window_drop_extension(const QString& path);
bool has_bubble_drop_extension(const QString& path);

// Name of the copy of a pending picture: "img_" + ms + "_" + 8 hex digits + extension (lower case,
// ".jpg" when the source has none).
QString pending_image_file_name(const QString& source_path, qint64 msecs_since_epoch, quint32 random);

// ---- Reading pictures safely -------------------------------------------------------------------
// Most pixels decoded from one picture file (about 160 MB as 32-bit pixels).
inline constexpr qint64 IMAGE_MAX_DECODE_PIXELS = 40'000'000;
// Longest side kept of a picture remembered by the chat for rescaling.
inline constexpr int CHAT_IMAGE_MAX_SIDE = 2048;

struct ImageReadResult {
  QImage image;        // null on failure
  QString error;       // German, for the user; empty on success
  QSize source_size;   // as the file declares it (invalid when unknown)
};
// Reads a picture file. The declared size is checked before any pixel is decoded: a picture above
// IMAGE_MAX_DECODE_PIXELS is decoded straight to a smaller size when its format allows it (JPEG),
// otherwise refused. With a valid fit_within the result is at most that large (aspect kept, smooth).
ImageReadResult read_image_guarded(const QString& path, const QSize& fit_within = QSize());
// The same check for a picture already in memory (clipboard, dropped image data).
bool image_within_decode_limit(const QSize& size);
QString image_too_large_error(const QSize& size);

// ---- Pictures for the session ------------------------------------------------------------------
inline constexpr int SESSION_IMAGE_MAX_SIDE = 800;
inline constexpr int SESSION_IMAGE_MAX_BYTES = 150000;
inline constexpr int SESSION_JPEG_FIRST_QUALITY = 75;
inline constexpr int SESSION_JPEG_QUALITY_STEP = 15;
inline constexpr int SESSION_JPEG_LAST_QUALITY = 30;

struct SessionImage {
  QByteArray jpeg;
  QByteArray base64;
  int quality = 0;
  QSize size;
  QString error;  // empty on success
};
// Fits the picture into 800 x 800 (only when larger), encodes it as JPEG with quality 75 and lowers the
// quality by 15 (down to 30) while the result is larger than 150000 bytes.
SessionImage encode_image_for_session(const QImage& image);

}  // namespace orvel
