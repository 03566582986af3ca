// Draws ORVEL's own default avatar, a stylised woman, frame by frame and encodes the two loops with
// ffmpeg; also renders the window icon and the Windows icon file.
//
//   cmake --build <build> --target make_default_avatar
//   QT_QPA_PLATFORM=offscreen <build>/make_default_avatar <output folder> [--preview <png folder>]
//
// Writes orvel_female_idle.mp4 (breathing, blinking), orvel_female_talk.mp4 (the mouth moving through
// open and closed shapes), icon_preview_more_margin.png and orvel.ico. Every motion is periodic over
// the loop length, so the last frame joins the first without a jump, and both loops start from the
// same neutral pose so the switch between them is seamless.
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRadialGradient>
#include <QStringList>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int W = 480;
constexpr int H = 640;
constexpr int FPS = 25;
constexpr int LOOP_FRAMES = 100;  // 4 s per loop
constexpr double PI = 3.14159265358979323846;

// She is drawn on a 480 x 640 sheet and placed smaller and higher in the frame: in the window the
// chat bubble and the buttons cover the lower part of the picture, so her face, mouth included,
// has to sit in the upper third. Sheet (x, y) lands at (240 + (x - 240) * s, y * s + dy).
constexpr double FIGURE_SCALE = 0.7;
constexpr double FIGURE_DY = -72.0;  // the top of her hair (sheet y 112) a few pixels under the edge

struct Pose {
  double breath = 0.0;     // 0 (out) .. 1 (in)
  double head_dx = 0.0;    // px
  double head_dy = 0.0;    // px
  double tilt = 0.0;       // degrees
  double eye_open = 1.0;   // 0 closed .. 1 open
  double gaze_x = 0.0;     // px of iris offset
  double brow = 0.0;       // px raised
  double mouth_open = 0.0; // 0 .. 1
  double mouth_wide = 0.0; // -1 round .. 1 wide
  double smile = 0.35;     // corner lift
};

const QColor kSkin(0xf1, 0xc4, 0xa6);
const QColor kSkinShade(0xd6, 0x97, 0x7b);
const QColor kHair(0x3a, 0x22, 0x1b);
const QColor kHairLight(0x6b, 0x3f, 0x2c);
const QColor kLip(0xc2, 0x5a, 0x66);
const QColor kLipDark(0x8e, 0x34, 0x44);
const QColor kAccent(0x00, 0xb4, 0xd8);

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// 1 outside a blink, dipping to 0 around frame `at`: closes in 2 frames, stays 1, opens in 3.
double blink(int frame, int at) {
  const int d = frame - at;
  if (d < -2 || d > 4) return 1.0;
  static const double shape[] = {0.55, 0.12, 0.0, 0.18, 0.55, 0.85, 1.0};
  return shape[d + 2];
}

// In sheet coordinates like the figure; fills the whole frame whatever the placement.
void draw_background(QPainter& p) {
  QRadialGradient bg(QPointF(W * 0.5, H * 0.36), H * 0.75);
  bg.setColorAt(0.0, QColor(0x24, 0x3b, 0x55));
  bg.setColorAt(0.55, QColor(0x16, 0x25, 0x3a));
  bg.setColorAt(1.0, QColor(0x0a, 0x11, 0x1c));
  p.fillRect(p.transform().inverted().mapRect(QRectF(0, 0, W, H)), bg);
  // A few soft lights far behind her.
  const struct { double x, y, r; int a; } lights[] = {
      {70, 120, 60, 26}, {410, 90, 44, 22}, {420, 300, 70, 16}, {40, 380, 50, 14}, {360, 200, 26, 20}};
  for (const auto& l : lights) {
    QRadialGradient g(QPointF(l.x, l.y), l.r);
    g.setColorAt(0.0, QColor(0x7f, 0xd8, 0xee, l.a));
    g.setColorAt(1.0, QColor(0x7f, 0xd8, 0xee, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(l.x, l.y), l.r, l.r);
  }
}

void draw_body(QPainter& p, const Pose& pose) {
  const double lift = -3.0 * pose.breath - 12.0;  // shoulders sit a little higher than the drawing
  const double spread = 2.0 * pose.breath;
  p.save();
  p.translate(0, lift);
  // Shoulders, arms and top, long enough to leave the frame at the bottom.
  QPainterPath body;
  body.moveTo(-56, 1120);
  body.cubicTo(-50, 900, -40, 760, -22, 664);
  body.cubicTo(-14, 610, 0 - spread, 572, 34 - spread, 546);
  body.cubicTo(76 - spread, 510, 140, 484, 196, 470);
  body.lineTo(284, 470);
  body.cubicTo(340, 484, 404 + spread, 510, 446 + spread, 546);
  body.cubicTo(480 + spread, 572, 494, 610, 502, 664);
  body.cubicTo(520, 760, 530, 900, 536, 1120);
  body.closeSubpath();
  QLinearGradient cloth(0, 470, 0, 1000);
  cloth.setColorAt(0.0, QColor(0x1d, 0x4e, 0x63));
  cloth.setColorAt(1.0, QColor(0x0c, 0x24, 0x31));
  p.setPen(Qt::NoPen);
  p.setBrush(cloth);
  p.drawPath(body);
  // Where the arms meet the top: a soft shade down each side that fades in below the shoulder.
  QLinearGradient fade(0, 640, 0, 780);
  fade.setColorAt(0.0, QColor(0x06, 0x16, 0x20, 0));
  fade.setColorAt(1.0, QColor(0x06, 0x16, 0x20, 120));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QBrush(fade), 9, Qt::SolidLine, Qt::RoundCap));
  for (double m : {-1.0, 1.0}) {
    QPainterPath fold;
    fold.moveTo(240 + m * 168, 630);
    fold.cubicTo(240 + m * 160, 760, 240 + m * 164, 900, 240 + m * 170, 1120);
    p.drawPath(fold);
  }
  p.setPen(Qt::NoPen);
  // Skin of the neckline.
  QPainterPath neckline;
  neckline.moveTo(178, 466);
  neckline.cubicTo(200, 520, 280, 520, 302, 466);
  neckline.closeSubpath();
  QLinearGradient chest(0, 466, 0, 520);
  chest.setColorAt(0.0, kSkinShade);
  chest.setColorAt(1.0, kSkin);
  p.setPen(Qt::NoPen);
  p.setBrush(chest);
  p.drawPath(neckline);
  // Accent trim along the neckline.
  QPainterPath trim;
  trim.moveTo(170, 462);
  trim.cubicTo(196, 530, 284, 530, 310, 462);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kAccent, 5, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(trim);
  // Collar bones, very light.
  p.setPen(QPen(QColor(0xb9, 0x7c, 0x66, 90), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(206, 480), QPointF(228, 486));
  p.drawLine(QPointF(274, 486), QPointF(252, 480));
  p.restore();
}

void draw_hair_back(QPainter& p) {
  QPainterPath hair;
  hair.moveTo(240, 118);
  hair.cubicTo(330, 112, 372, 190, 368, 280);
  hair.cubicTo(366, 360, 380, 440, 398, 520);
  hair.cubicTo(360, 540, 320, 530, 300, 500);
  hair.lineTo(180, 500);
  hair.cubicTo(160, 530, 120, 540, 82, 520);
  hair.cubicTo(100, 440, 114, 360, 112, 280);
  hair.cubicTo(108, 190, 150, 112, 240, 118);
  hair.closeSubpath();
  QLinearGradient g(0, 110, 0, 540);
  g.setColorAt(0.0, kHairLight);
  g.setColorAt(0.5, kHair);
  g.setColorAt(1.0, QColor(0x24, 0x14, 0x10));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawPath(hair);
}

void draw_neck(QPainter& p, const Pose& pose) {
  QPainterPath neck;
  neck.moveTo(206, 360 + pose.head_dy);
  neck.lineTo(274, 360 + pose.head_dy);
  neck.cubicTo(272, 415, 280, 445, 300, 464 - 3.0 * pose.breath);
  neck.lineTo(180, 464 - 3.0 * pose.breath);
  neck.cubicTo(200, 455, 208, 420, 206, 360 + pose.head_dy);
  neck.closeSubpath();
  QLinearGradient g(0, 370, 0, 464);
  g.setColorAt(0.0, kSkinShade.darker(112));
  g.setColorAt(0.45, kSkinShade);
  g.setColorAt(1.0, kSkin);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawPath(neck);
}

QPainterPath face_outline(double chin_drop) {
  QPainterPath face;
  face.moveTo(240, 152);
  face.cubicTo(300, 152, 334, 200, 334, 262);
  face.cubicTo(334, 318, 314, 356, 282, 384 + chin_drop * 0.6);
  face.cubicTo(266, 398 + chin_drop, 214, 398 + chin_drop, 198, 384 + chin_drop * 0.6);
  face.cubicTo(166, 356, 146, 318, 146, 262);
  face.cubicTo(146, 200, 180, 152, 240, 152);
  face.closeSubpath();
  return face;
}

void draw_face(QPainter& p, const Pose& pose) {
  const double chin_drop = 6.0 * pose.mouth_open;
  const QPainterPath face = face_outline(chin_drop);
  QRadialGradient skin(QPointF(236, 250), 170, QPointF(226, 236));
  skin.setColorAt(0.0, kSkin.lighter(106));
  skin.setColorAt(0.62, kSkin);
  skin.setColorAt(1.0, kSkinShade);
  p.setPen(Qt::NoPen);
  p.setBrush(skin);
  p.drawPath(face);
  // Cheeks.
  for (double x : {186.0, 294.0}) {
    QRadialGradient blush(QPointF(x, 318), 30);
    blush.setColorAt(0.0, QColor(0xe8, 0x86, 0x86, 70));
    blush.setColorAt(1.0, QColor(0xe8, 0x86, 0x86, 0));
    p.setBrush(blush);
    p.drawEllipse(QPointF(x, 318), 32, 22);
  }
}

// One eye centred at (cx, cy); mirror = -1 for the viewer's left eye (the outer corner on the left).
void draw_eye(QPainter& p, double cx, double cy, double mirror, const Pose& pose) {
  const double half_w = 25.5;
  const double open = std::clamp(pose.eye_open, 0.0, 1.0);
  const double up = 16.5 * open;
  const double down = 7.5 * open;
  const double sag = 5.0 * (1.0 - open);  // a closed lid curves downwards
  const QPointF inner(cx - mirror * half_w, cy + 1.5);
  const QPointF outer(cx + mirror * half_w, cy - 2.5);

  QPainterPath upper;  // inner -> outer along the upper lid
  upper.moveTo(inner);
  upper.cubicTo(QPointF(cx - mirror * 12, cy - up * 1.25 + sag), QPointF(cx + mirror * 10, cy - up * 1.3 + sag), outer);
  QPainterPath almond = upper;
  almond.cubicTo(QPointF(cx + mirror * 12, cy + down * 1.35 + 1.0), QPointF(cx - mirror * 10, cy + down * 1.4 + 1.0), inner);
  almond.closeSubpath();

  if (open > 0.04) {
    p.save();
    p.setClipPath(almond);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf8, 0xf3, 0xee));
    p.drawPath(almond);
    const QPointF iris_c(cx + pose.gaze_x, cy - 1.0);
    QRadialGradient iris(iris_c, 12.5);
    iris.setColorAt(0.0, QColor(0x5c, 0xb8, 0xc6));
    iris.setColorAt(0.7, QColor(0x2f, 0x7d, 0x8e));
    iris.setColorAt(1.0, QColor(0x1c, 0x4a, 0x57));
    p.setBrush(iris);
    p.drawEllipse(iris_c, 12.5, 12.5);
    p.setBrush(QColor(0x12, 0x12, 0x16));
    p.drawEllipse(iris_c, 5.5, 5.5);
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawEllipse(iris_c + QPointF(-4, -4.5), 3.2, 3.2);
    p.drawEllipse(iris_c + QPointF(4, 3), 1.4, 1.4);
    // Shadow of the upper lid.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x6b, 0x3a, 0x30, 70), 6));
    p.drawPath(upper);
    p.restore();
  }
  // Lid crease above the eye.
  p.setBrush(Qt::NoBrush);
  QPainterPath crease;
  crease.moveTo(inner + QPointF(mirror * 4, -8));
  crease.cubicTo(QPointF(cx - mirror * 8, cy - 16 - up * 0.7), QPointF(cx + mirror * 10, cy - 17 - up * 0.7),
                 outer + QPointF(-mirror * 1, -9));
  p.setPen(QPen(QColor(0xb0, 0x72, 0x60, 110), 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(crease);
  // Lash line with a small flick at the outer corner.
  p.setPen(QPen(QColor(0x23, 0x14, 0x12), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(upper);
  QPainterPath flick;
  flick.moveTo(outer);
  flick.quadTo(outer + QPointF(mirror * 4, -1.5), outer + QPointF(mirror * 6, -5));
  p.drawPath(flick);
  // Lower lid, faint.
  if (open > 0.04) {
    QPainterPath lower;
    lower.moveTo(outer + QPointF(-mirror * 3, 1));
    lower.cubicTo(QPointF(cx + mirror * 10, cy + down * 1.4 + 1.5), QPointF(cx - mirror * 10, cy + down * 1.45 + 1.5),
                  inner);
    p.setPen(QPen(QColor(0x8a, 0x55, 0x48, 120), 1.3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(lower);
  }
}

void draw_brow(QPainter& p, double cx, double cy, double mirror, double raise) {
  QPainterPath brow;
  brow.moveTo(cx - mirror * 24, cy + 4 - raise * 0.6);
  brow.cubicTo(QPointF(cx - mirror * 10, cy - 6 - raise), QPointF(cx + mirror * 12, cy - 8 - raise),
               QPointF(cx + mirror * 28, cy + 2 - raise * 0.8));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x3a, 0x24, 0x1d), 5.0, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(brow);
}

void draw_nose(QPainter& p) {
  QPainterPath bridge;
  bridge.moveTo(247, 276);
  bridge.cubicTo(250, 296, 254, 310, 252, 318);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0xc2, 0x82, 0x6a, 110), 2.0, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(bridge);
  QPainterPath tip;
  tip.moveTo(229, 318);
  tip.cubicTo(234, 326, 246, 326, 251, 320);
  p.setPen(QPen(QColor(0xa8, 0x68, 0x56, 150), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(tip);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xa0, 0x60, 0x50, 90));
  p.drawEllipse(QPointF(233, 320), 3.2, 2.0);
  p.drawEllipse(QPointF(249, 320), 3.2, 2.0);
}

void draw_mouth(QPainter& p, const Pose& pose) {
  const double open = std::clamp(pose.mouth_open, 0.0, 1.0);
  const double cx = 240;
  const double cy = 352 + 2.0 * open;
  const double half_w = 27.0 * (1.0 + 0.16 * pose.mouth_wide - 0.12 * open * std::max(0.0, -pose.mouth_wide));
  const double gap = 24.0 * open * (1.0 - 0.25 * std::max(0.0, pose.mouth_wide));
  const double lift = 3.0 * pose.smile;
  const QPointF left(cx - half_w, cy - lift);
  const QPointF right(cx + half_w, cy - lift);
  const double top_y = cy - gap * 0.35;  // lower edge of the upper lip
  const double bot_y = cy + gap * 0.65;  // upper edge of the lower lip

  // Opening: dark inside, teeth, tongue.
  QPainterPath opening;
  opening.moveTo(left);
  opening.cubicTo(QPointF(cx - half_w * 0.55, top_y - 1), QPointF(cx + half_w * 0.55, top_y - 1), right);
  opening.cubicTo(QPointF(cx + half_w * 0.6, bot_y + 2), QPointF(cx - half_w * 0.6, bot_y + 2), left);
  opening.closeSubpath();
  if (open > 0.02) {
    p.save();
    p.setClipPath(opening);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4a, 0x17, 0x22));
    p.drawPath(opening);
    p.setBrush(QColor(0xf4, 0xf0, 0xea));
    p.drawRoundedRect(QRectF(cx - half_w * 0.62, top_y - 4, half_w * 1.24, 4 + gap * 0.22), 3, 3);
    p.setBrush(QColor(0xb8, 0x4e, 0x5e));
    p.drawEllipse(QPointF(cx, bot_y + 3), half_w * 0.5, 4 + gap * 0.18);
    p.restore();
  }
  // Upper lip with its bow.
  QPainterPath upper;
  upper.moveTo(left);
  upper.cubicTo(QPointF(cx - half_w * 0.7, cy - 8 - lift * 0.3), QPointF(cx - 8, cy - 11), QPointF(cx, cy - 8));
  upper.cubicTo(QPointF(cx + 8, cy - 11), QPointF(cx + half_w * 0.7, cy - 8 - lift * 0.3), right);
  upper.cubicTo(QPointF(cx + half_w * 0.55, top_y - 1), QPointF(cx - half_w * 0.55, top_y - 1), left);
  upper.closeSubpath();
  QLinearGradient ug(0, cy - 11, 0, top_y);
  ug.setColorAt(0.0, kLip.darker(108));
  ug.setColorAt(1.0, kLipDark);
  p.setPen(Qt::NoPen);
  p.setBrush(ug);
  p.drawPath(upper);
  // Lower lip.
  QPainterPath lower;
  lower.moveTo(left);
  lower.cubicTo(QPointF(cx - half_w * 0.6, bot_y + 2), QPointF(cx + half_w * 0.6, bot_y + 2), right);
  lower.cubicTo(QPointF(cx + half_w * 0.6, bot_y + 14), QPointF(cx - half_w * 0.6, bot_y + 14), left);
  lower.closeSubpath();
  QLinearGradient lg(0, bot_y, 0, bot_y + 13);
  lg.setColorAt(0.0, kLip);
  lg.setColorAt(1.0, kLip.darker(115));
  p.setBrush(lg);
  p.drawPath(lower);
  // Highlight on the lower lip.
  p.setBrush(QColor(255, 255, 255, 55));
  p.drawEllipse(QPointF(cx + 3, bot_y + 6.5), half_w * 0.3, 2.2);
  // Line between the lips when closed, and soft corners.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x7a, 0x2c, 0x38, int(200 * (1.0 - smoothstep(open * 4)))), 1.8, Qt::SolidLine, Qt::RoundCap));
  QPainterPath seam;
  seam.moveTo(left);
  seam.cubicTo(QPointF(cx - half_w * 0.55, top_y + 1), QPointF(cx + half_w * 0.55, top_y + 1), right);
  p.drawPath(seam);
  p.setPen(QPen(QColor(0xa0, 0x5c, 0x52, 90), 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(left, left + QPointF(-3, -2.5 * pose.smile));
  p.drawLine(right, right + QPointF(3, -2.5 * pose.smile));
}

void draw_hair_front(QPainter& p) {
  QLinearGradient g(0, 120, 0, 420);
  g.setColorAt(0.0, kHairLight);
  g.setColorAt(0.35, kHair);
  g.setColorAt(1.0, QColor(0x2a, 0x18, 0x13));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  // Side-swept fringe from the parting on her right (viewer's left) across the forehead.
  QPainterPath fringe;
  fringe.moveTo(206, 126);
  fringe.cubicTo(290, 108, 352, 160, 352, 250);
  fringe.cubicTo(348, 300, 340, 340, 344, 380);
  fringe.cubicTo(330, 340, 330, 300, 326, 262);
  fringe.cubicTo(320, 214, 300, 190, 270, 186);
  fringe.cubicTo(236, 204, 196, 214, 162, 238);
  fringe.cubicTo(154, 290, 150, 340, 136, 384);
  fringe.cubicTo(124, 330, 122, 280, 126, 236);
  fringe.cubicTo(130, 170, 160, 134, 206, 126);
  fringe.closeSubpath();
  p.drawPath(fringe);
  // Strands.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x8a, 0x55, 0x3b, 120), 2.0, Qt::SolidLine, Qt::RoundCap));
  QPainterPath s1;
  s1.moveTo(214, 132);
  s1.cubicTo(270, 128, 318, 160, 336, 236);
  p.drawPath(s1);
  QPainterPath s2;
  s2.moveTo(196, 140);
  s2.cubicTo(176, 160, 150, 200, 142, 262);
  p.drawPath(s2);
  p.setPen(QPen(QColor(0x1c, 0x0f, 0x0c, 90), 2.0, Qt::SolidLine, Qt::RoundCap));
  QPainterPath s3;
  s3.moveTo(300, 176);
  s3.cubicTo(262, 188, 222, 204, 176, 232);
  p.drawPath(s3);
}

// The frame for `pose` with the figure placed by `figure` (sheet to frame coordinates).
QImage render(const Pose& pose, const QTransform& figure) {
  QImage img(W, H, QImage::Format_RGB888);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setTransform(figure);
  draw_background(p);
  // The head pivots around the neck; the hair behind it moves with it.
  QTransform head;
  head.translate(240 + pose.head_dx, 400 + pose.head_dy);
  head.rotate(pose.tilt);
  head.translate(-240, -400);
  p.setTransform(head * figure);
  draw_hair_back(p);
  p.setTransform(figure);
  draw_body(p, pose);
  draw_neck(p, pose);
  p.setTransform(head * figure);
  draw_face(p, pose);
  draw_brow(p, 200, 236, -1, pose.brow);
  draw_brow(p, 280, 236, 1, pose.brow);
  draw_eye(p, 200, 272, -1, pose);
  draw_eye(p, 280, 272, 1, pose);
  draw_nose(p);
  draw_mouth(p, pose);
  draw_hair_front(p);
  p.end();
  return img;
}

// Where the figure sits in the video frames.
QTransform video_placement() {
  QTransform t;
  t.translate(240, FIGURE_DY);
  t.scale(FIGURE_SCALE, FIGURE_SCALE);
  t.translate(-240, 0);
  return t;
}

Pose base_pose(int frame) {
  const double t = double(frame) / LOOP_FRAMES;  // 0 .. 1 over the loop
  Pose pose;
  pose.breath = 0.5 - 0.5 * std::cos(2 * PI * t);
  pose.head_dy = -1.6 * pose.breath;
  pose.head_dx = 1.2 * std::sin(2 * PI * t);
  pose.tilt = 0.9 * std::sin(2 * PI * t);
  return pose;
}

Pose idle_pose(int frame) {
  Pose pose = base_pose(frame);
  const double t = double(frame) / LOOP_FRAMES;
  pose.eye_open = std::min(blink(frame, 30), blink(frame, 78));
  pose.gaze_x = 1.2 * std::sin(2 * PI * t * 2);
  pose.brow = 0.8 * std::sin(2 * PI * t);
  pose.smile = 0.35 + 0.1 * std::sin(2 * PI * t);
  return pose;
}

// Mouth shapes of a spoken phrase: (frame, openness, width). Closed at both ends so the loop joins.
struct MouthKey {
  int frame;
  double open;
  double wide;
};
const MouthKey kTalkKeys[] = {
    {0, 0.0, 0.0},    {4, 0.65, 0.2},  {7, 0.25, 0.6},  {10, 0.8, -0.2},  {13, 0.1, 0.0},  {16, 0.55, 0.7},
    {19, 0.9, 0.1},   {22, 0.3, -0.6}, {25, 0.0, 0.0},  {28, 0.7, 0.4},   {31, 0.45, -0.5}, {34, 0.85, 0.0},
    {37, 0.2, 0.8},   {40, 0.6, 0.2},  {43, 0.0, 0.0},  {47, 0.75, -0.3}, {50, 0.35, 0.5}, {53, 0.95, 0.1},
    {56, 0.4, -0.7},  {59, 0.7, 0.3},  {62, 0.15, 0.0}, {65, 0.6, 0.6},   {68, 0.85, -0.1}, {71, 0.25, 0.2},
    {74, 0.0, 0.0},   {77, 0.5, 0.5},  {80, 0.9, 0.0},  {83, 0.3, -0.5},  {86, 0.65, 0.3}, {89, 0.2, 0.7},
    {92, 0.55, -0.2}, {96, 0.12, 0.0}, {100, 0.0, 0.0}};

Pose talk_pose(int frame) {
  Pose pose = base_pose(frame);
  const double t = double(frame) / LOOP_FRAMES;
  for (size_t i = 0; i + 1 < std::size(kTalkKeys); ++i) {
    const MouthKey& a = kTalkKeys[i];
    const MouthKey& b = kTalkKeys[i + 1];
    if (frame < a.frame || frame > b.frame) continue;
    const double u = smoothstep(double(frame - a.frame) / double(b.frame - a.frame));
    pose.mouth_open = a.open + (b.open - a.open) * u;
    pose.mouth_wide = a.wide + (b.wide - a.wide) * u;
    break;
  }
  // Lively while speaking: small nods, brows that lift on emphasis, one blink.
  pose.head_dy += 1.8 * std::sin(2 * PI * t * 4);
  pose.tilt += 1.2 * std::sin(2 * PI * t * 2);
  pose.brow = 2.0 * std::max(0.0, std::sin(2 * PI * t * 3));
  pose.eye_open = blink(frame, 58);
  pose.smile = 0.3 + 0.15 * std::sin(2 * PI * t * 2);
  return pose;
}

bool encode(const QString& out_path, Pose (*pose_at)(int), const QString& preview_dir, const QString& name) {
  QProcess ff;
  ff.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  ff.start(QStringLiteral("ffmpeg"),
           {"-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
            QStringLiteral("%1x%2").arg(W).arg(H), "-r", QString::number(FPS), "-i", "-", "-an", "-c:v", "libx264",
            "-preset", "slow", "-tune", "animation", "-crf", "20", "-pix_fmt", "yuv420p", "-profile:v", "main",
            "-g", QString::number(FPS * 2), "-movflags", "+faststart", out_path});
  if (!ff.waitForStarted()) {
    std::fprintf(stderr, "ffmpeg cannot be started\n");
    return false;
  }
  for (int f = 0; f < LOOP_FRAMES; ++f) {
    const QImage img = render(pose_at(f), video_placement());
    for (int y = 0; y < H; ++y) ff.write(reinterpret_cast<const char*>(img.constScanLine(y)), W * 3);
    while (ff.bytesToWrite() > (1 << 22)) ff.waitForBytesWritten(-1);
    if (!preview_dir.isEmpty() && (f == 0 || f == 30 || f == 53 || f == 80))
      img.save(QDir(preview_dir).filePath(QStringLiteral("%1_%2.png").arg(name).arg(f, 3, 10, QLatin1Char('0'))));
  }
  ff.closeWriteChannel();
  ff.waitForFinished(-1);
  return ff.exitStatus() == QProcess::NormalExit && ff.exitCode() == 0;
}

// Round badge with the face, with a generous transparent margin (drawn from the unscaled sheet).
QImage make_icon(int size) {
  const QImage frame = render(idle_pose(0), QTransform());
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const double margin = size * 0.12;
  const QRectF circle(margin, margin, size - 2 * margin, size - 2 * margin);
  QPainterPath clip;
  clip.addEllipse(circle);
  p.setClipPath(clip);
  const QRectF crop(240 - 150, 292 - 150, 300, 300);
  p.drawImage(circle, frame, crop);
  p.setClipping(false);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kAccent, std::max(1.0, size * 0.035)));
  p.drawEllipse(circle.adjusted(size * 0.0175, size * 0.0175, -size * 0.0175, -size * 0.0175));
  p.end();
  return icon;
}

// ICO with PNG-compressed images (read by Windows Vista and later, and by Qt).
bool write_ico(const QString& path, const std::vector<int>& sizes) {
  std::vector<QByteArray> pngs;
  for (int s : sizes) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    make_icon(s).convertToFormat(QImage::Format_ARGB32).save(&buf, "PNG");
    pngs.push_back(bytes);
  }
  QByteArray out;
  auto u16 = [&](int v) { out.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
  auto u32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff)); };
  u16(0);
  u16(1);
  u16(int(sizes.size()));
  quint32 offset = 6 + 16 * quint32(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(0));
    out.append(char(0));
    u16(1);
    u16(32);
    u32(quint32(pngs[i].size()));
    u32(offset);
    offset += quint32(pngs[i].size());
  }
  for (const QByteArray& png : pngs) out.append(png);
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: make_default_avatar <output folder> [--preview <png folder>]\n");
    return 2;
  }
  const QString out_dir = args.at(1);
  QString preview_dir;
  const int pi = args.indexOf(QStringLiteral("--preview"));
  if (pi > 0 && pi + 1 < args.size()) preview_dir = args.at(pi + 1);
  QDir().mkpath(out_dir);
  if (!preview_dir.isEmpty()) QDir().mkpath(preview_dir);

  bool ok = encode(QDir(out_dir).filePath("orvel_female_idle.mp4"), idle_pose, preview_dir, "idle");
  ok = encode(QDir(out_dir).filePath("orvel_female_talk.mp4"), talk_pose, preview_dir, "talk") && ok;
  ok = make_icon(256).convertToFormat(QImage::Format_ARGB32).save(QDir(out_dir).filePath("icon_preview_more_margin.png")) && ok;
  ok = write_ico(QDir(out_dir).filePath("orvel.ico"), {16, 24, 32, 48, 64, 128, 256}) && ok;
  std::printf("%s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
