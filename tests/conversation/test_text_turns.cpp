// Picture rules and chat markup of a text turn.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include "conversation/text_turns.h"

using namespace orvel;

namespace {

// QCoreApplication keeps references to argc and argv, so both are static and outlive the call. An
// application that already exists is left in use, and the result is then null.
QCoreApplication* ensure_app() {
  static int argc = 1;
  static char arg0[] = "test_text_turns";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return app;
}

quint32 crc32(const QByteArray& data) {
  quint32 c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // The mask avoids a branch: a low bit of 1 gives 0u - 1u, all ones, so the constant is mixed
    // in; a low bit of 0 gives a zero mask and leaves a plain shift.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores numbers with the high byte first, whatever the machine's own order: 20000 is 0x4E20
// and becomes 00 00 4E 20.
void put_u32(QByteArray& out, quint32 v) {
  out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// The length field counts the data alone, but the checksum covers type and data together. For IHDR
// that means a length of 13 and a CRC over 17 bytes.
QByteArray png_chunk(const char* type, const QByteArray& data) {
  QByteArray out;
  put_u32(out, quint32(data.size()));
  QByteArray body(type);
  body += data;
  out += body;
  put_u32(out, crc32(body));
  return out;
}

// A PNG that declares a huge size but carries no pixel data: reading it fully would need gigabytes.
QByteArray huge_png_header(quint32 w, quint32 h) {
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  QByteArray ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));  // 8-bit RGBA
  png += png_chunk("IHDR", ihdr);
  // The explicit length is needed because the data contains zero bytes; without it the array would
  // end after the third byte.
  png += png_chunk("IDAT", QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));  // one empty deflate block
  png += png_chunk("IEND", QByteArray());
  return png;
}

// A smooth picture that compresses like a photograph of a wall.
QImage smooth_image(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    // Multiplying before dividing keeps the gradient: x = 2000 of 4000 gives 127, while x / w in
    // integers would be 0 for every pixel.
    for (int x = 0; x < w; ++x) line[x] = qRgb(x * 255 / w, y * 255 / h, 128);
  }
  return img;
}

// Deterministic noise: the worst case for JPEG.
QImage noisy_image(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  // The fixed seed gives the same pixels in each run, so the encoded size does not vary between
  // runs with the same encoder.
  quint32 s = 12345;
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      // The low byte of s is left out because it repeats after at most 256 steps in a generator
      // that wraps at 32 bits, and a pattern would compress better than noise.
      line[x] = qRgb(int(s >> 24), int((s >> 16) & 0xFF), int((s >> 8) & 0xFF));
    }
  }
  return img;
}

QByteArray jpeg_at(const QImage& img, int q) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  QImageWriter w(&buf, "jpeg");
  w.setQuality(q);
  w.write(img);
  return bytes;
}

// A failed ASSERT_TRUE leaves this helper, not the calling test. The file is closed when f goes
// out of scope, so the bytes are on disk before the test reads them.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// googletest builds a new fixture object for each test, so no test sees another's files; the
// folder goes away with the object.
class TextTurnImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(dir.isValid());
  }
  QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
  QTemporaryDir dir;
};

}  // namespace

// Fitting 4000 x 3000 into the 800 box scales by 0.2, which gives 800 x 600. Quality 75 shows that
// the first step was already small enough, and decoding the base64 text proves that it carries the
// same picture size.
TEST_F(TextTurnImages, LargePhotoBecomes800x600JpegUnderTheByteLimit) {
  const SessionImage out = encode_image_for_session(smooth_image(4000, 3000));
  ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
  EXPECT_EQ(out.size, QSize(800, 600));
  EXPECT_LT(out.jpeg.size(), SESSION_IMAGE_MAX_BYTES);
  EXPECT_EQ(out.quality, 75);
  const QImage decoded = QImage::fromData(QByteArray::fromBase64(out.base64), "JPEG");
  EXPECT_EQ(decoded.size(), QSize(800, 600));
}

// The longer side decides the scale: 1600 x 200 is halved to 800 x 100. Pictures already inside
// the box, 800 x 800 included, are not enlarged.
TEST_F(TextTurnImages, FitKeepsTheAspectRatioAndLeavesSmallPicturesAlone) {
  const struct {
    QSize in, out;
  } cases[] = {
      {{3000, 4000}, {600, 800}},
      {{640, 480}, {640, 480}},
      {{800, 800}, {800, 800}},
      {{1600, 200}, {800, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_image_for_session(smooth_image(c.in.width(), c.in.height())).size, c.out)
        << c.in.width() << "x" << c.in.height();
  }
}

TEST_F(TextTurnImages, QualityLadderStopsAtTheFirstFittingStepOrAtThirty) {
  // The noise already has the session size, so no scaling smooths it and jpeg_at() can encode the
  // very same pixels for comparison.
  const QImage noisy = noisy_image(800, 600);
  const SessionImage out = encode_image_for_session(noisy);
  ASSERT_TRUE(out.error.isEmpty());
  ASSERT_TRUE(out.quality == 75 || out.quality == 60 || out.quality == 45 || out.quality == 30) << out.quality;
  // Below 75 there is an earlier step to compare with, 15 higher: 60 is checked against 75, and 30
  // against 45.
  EXPECT_LT(out.quality, 75) << "noise at quality 75 is larger than the limit";
  // Quality 30 is the last step and is accepted even above the limit, so the size is not checked
  // there.
  if (out.quality > 30) {
    EXPECT_LE(out.jpeg.size(), SESSION_IMAGE_MAX_BYTES);
  }
  // The step before was too large.
  EXPECT_GT(jpeg_at(noisy, out.quality + 15).size(), SESSION_IMAGE_MAX_BYTES);
}

TEST_F(TextTurnImages, NullPictureIsAnError) {
  EXPECT_FALSE(encode_image_for_session(QImage()).error.isEmpty());
}

TEST_F(TextTurnImages, GuardedReadRefusesAHugePictureWithoutDecodingIt) {
  write_file(path("huge.png"), huge_png_header(20000, 20000));
  // Shows that Qt accepts the crafted header and reads its size; the refusal below therefore comes
  // from the size, not from an unreadable file. Decoded at 4 bytes a pixel it would take 1.6 GB.
  ASSERT_EQ(QImageReader(path("huge.png")).size(), QSize(20000, 20000));
  const ImageReadResult r = read_image_guarded(path("huge.png"), QSize(800, 800));
  EXPECT_TRUE(r.image.isNull());
  EXPECT_EQ(r.error, QStringLiteral("Bild ist zu groß (20000 × 20000 Pixel)"));
  EXPECT_EQ(r.source_size, QSize(20000, 20000));
}

TEST_F(TextTurnImages, GuardedReadOfAHugeJpegDecodesSmallOrFails) {
  // A real JPEG whose frame header claims 20000 x 20000: the decoder must not allocate the full size.
  QByteArray jpeg = jpeg_at(smooth_image(64, 64), 80);
  const int sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
  ASSERT_GT(sof, 0);
  // After the two marker bytes come a two-byte length and one byte of precision, so the height
  // sits at offsets 5 and 6 and the width at 7 and 8, high byte first: 0x4E, 0x20.
  jpeg[sof + 5] = char(20000 >> 8);
  jpeg[sof + 6] = char(20000 & 0xFF);
  jpeg[sof + 7] = char(20000 >> 8);
  jpeg[sof + 8] = char(20000 & 0xFF);
  write_file(path("huge.jpg"), jpeg);
  const ImageReadResult r = read_image_guarded(path("huge.jpg"), QSize(800, 800));
  // The scan data covers 64 x 64 pixels at most, so both outcomes are accepted: an error with a
  // text, or a picture within the box. The claimed size must be reported either way.
  if (r.image.isNull()) {
    EXPECT_FALSE(r.error.isEmpty());
  } else {
    EXPECT_LE(r.image.width(), 800);
    EXPECT_LE(r.image.height(), 800);
  }
  EXPECT_EQ(r.source_size, QSize(20000, 20000));
}

TEST_F(TextTurnImages, GuardedReadOfBrokenAndFakeFiles) {
  write_file(path("fake.png"), QByteArray("this is a text file, not a picture\n"));
  QByteArray truncated = jpeg_at(smooth_image(200, 100), 80);
  // Twenty bytes still begin like a JPEG but hold no picture data, so recognising the format is
  // not enough to succeed.
  truncated.truncate(20);
  write_file(path("broken.jpg"), truncated);
  for (const char* name : {"fake.png", "broken.jpg", "missing.png"}) {
    const ImageReadResult r = read_image_guarded(path(name));
    EXPECT_TRUE(r.image.isNull()) << name;
    EXPECT_FALSE(r.error.isEmpty()) << name;
  }
}

// With a box the 1600 x 1200 picture is halved; without the second argument it keeps its full
// size.
TEST_F(TextTurnImages, GuardedReadFitsWhenAsked) {
  ASSERT_TRUE(smooth_image(1600, 1200).save(path("photo.png")));
  EXPECT_EQ(read_image_guarded(path("photo.png"), QSize(800, 800)).image.size(), QSize(800, 600));
  EXPECT_EQ(read_image_guarded(path("photo.png")).image.size(), QSize(1600, 1200));
}

TEST(TextTurnMarkup, OutsideTextIsEscaped) {
  EXPECT_EQ(escape_for_chat(QStringLiteral("<img src=x onerror=alert(1)> & <script>")),
            QStringLiteral("&lt;img src=x onerror=alert(1)&gt; &amp; &lt;script&gt;"));
  // The line break tag must come out as markup, so it cannot be put in before the angle brackets
  // are escaped.
  EXPECT_EQ(escape_for_chat(QStringLiteral("eins\nzwei")), QStringLiteral("eins<br>zwei"));
  const QString note = italic_note_html(QStringLiteral("a<b>"), QStringLiteral("#f87171"));
  EXPECT_TRUE(note.contains(QStringLiteral("a&lt;b&gt;")));
  EXPECT_TRUE(note.contains(QStringLiteral("<i>")));
}

TEST(TextTurnMarkup, AttachErrorIsCutTo160CharactersBeforeEscaping) {
  // The "&" is character 160, the last one kept. Escaping first and cutting afterwards would leave
  // a bare "&" instead of "&amp;".
  const QString error = QString(159, QLatin1Char('x')) + QStringLiteral("&yyyy");
  const QString html = attach_error_html(error);
  EXPECT_TRUE(html.contains(QStringLiteral("Anhang: Fehler: ") + QString(159, QLatin1Char('x')) + QStringLiteral("&amp;</i>")));
  EXPECT_FALSE(html.contains(QStringLiteral("yyyy")));
}

TEST(TextTurnMarkup, SpeakerHeader) {
  EXPECT_EQ(speaker_header_html(QStringLiteral("DU")),
            QStringLiteral("<span style=\"color:#00b4d8;font-weight:400;letter-spacing:2px;\">DU ›</span>"));
}

// The window takes GIF and TIFF files that the bubble refuses. Case is ignored and the last
// extension counts, so "b.png.exe" is no picture, and neither is a file just called "png".
TEST(TextTurnFiles, DropExtensions) {
  const struct {
    const char* path;
    bool window, bubble;
  } cases[] = {
      {"/a/b.JPG", true, true}, {"/a/b.jpeg", true, true}, {"/a/b.png", true, true},
      {"/a/b.gif", true, false}, {"/a/b.webp", true, true}, {"/a/b.bmp", true, true},
      {"/a/b.tif", true, false}, {"/a/b.TIFF", true, false}, {"/a/b.txt", false, false},
      {"/a/png", false, false}, {"/a/b.png.exe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_window_drop_extension(QString::fromUtf8(c.path)), c.window) << c.path;
    EXPECT_EQ(has_bubble_drop_extension(QString::fromUtf8(c.path)), c.bubble) << c.path;
  }
}

// The number is padded to eight hex digits, so 0xabc becomes 00000abc. The extension is
// lowercased, and a name without one gets "jpg".
TEST(TextTurnFiles, PendingImageName) {
  EXPECT_EQ(pending_image_file_name(QStringLiteral("/x/Foto.PNG"), 1700000000123, 0xabc),
            QStringLiteral("img_1700000000123_00000abc.png"));
  EXPECT_EQ(pending_image_file_name(QStringLiteral("/x/Foto"), 5, 0xDEADBEEF), QStringLiteral("img_5_deadbeef.jpg"));
}
