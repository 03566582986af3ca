/*
 * Gives frameless windows and dialogs what a system frame would otherwise supply: rounded
 * outlines, placement, a drop shadow, title bars with caption buttons, and edges for resizing. A
 * press on a title bar first asks the window system to move the window, and the bar moves it by
 * itself when that request is refused. CardShadow and WindowTitleBar watch another widget through
 * event filters and update themselves from its events without consuming them. Much of the position
 * and size arithmetic sits in free functions that return values, which the widgets then apply.
 */
#include "ui/window_frame.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

// The blur of Qt's own drop shadow effect, so the cached shadow looks exactly like the effect did.
QT_BEGIN_NAMESPACE
extern Q_WIDGETS_EXPORT void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality, bool alphaOnly,
                                          int transposed);
// No public Qt header declares this function, so the signature above must match the Qt Widgets
// library in use; a mismatch shows up when linking.
QT_END_NAMESPACE

namespace orvel {

namespace {

// Python-style floor division, so that a dialog wider than its parent still rounds down.
int floor_div2(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// The size is in pixels, not points, so it does not follow the font resolution of the screen. A
// letter spacing of 0 leaves the font's own spacing.
QFont label_font(int pixel_size, int weight, double letter_spacing = 0.0) {
  QFont f(QStringLiteral("Segoe UI"));
  f.setPixelSize(pixel_size);
  f.setWeight(weight);
  if (letter_spacing > 0.0) f.setLetterSpacing(QFont::AbsoluteSpacing, letter_spacing);
  return f;
}

// The frame rectangle of a widget in global coordinates.
QRect global_frame(QWidget* w) {
  // A window is measured with its system frame. A child's geometry is relative to its parent, so
  // its corner is mapped to the screen instead.
  if (w->isWindow()) return w->frameGeometry();
  return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

}  // namespace

// ---- Window helpers ----------------------------------------------------------------------------

void _apply_rounded_window_mask(QWidget* widget, int radius) {
  if (!widget || radius <= 0) return;
  try {
    const QRect r = widget->rect();
    if (r.width() <= 0 || r.height() <= 0) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(r), radius, radius);
    // The curve is flattened to whole-pixel corners, as a mask either shows a pixel or hides it.
    // The mask does not follow the widget's size, so it has to be set again after a resize.
    widget->setMask(QRegion(path.toFillPolygon().toPolygon()));
  } catch (...) {
    // The window keeps its previous mask.
  }
}

// Centres first, then clamps. A 400 x 300 dialog over a parent at (100, 100) of 800 x 600 lands at
// (300, 250). One 2000 wide on a screen 1920 wide starting at 0 has the upper bound 1919 - 2000 =
// -81, which the lower bound lifts to 0, so its left edge stays on the screen.
QPoint centred_dialog_position(const QRect& parent, const QSize& dialog, const QRect& screen) {
  int x = parent.left() + floor_div2(parent.width() - dialog.width());
  int y = parent.top() + floor_div2(parent.height() - dialog.height());
  const int right = screen.left() + screen.width() - 1;
  const int bottom = screen.top() + screen.height() - 1;
  // Upper bound first, so the lower bound wins for a dialog larger than the screen.
  x = std::max(screen.left(), std::min(x, right - dialog.width()));
  y = std::max(screen.top(), std::min(y, bottom - dialog.height()));
  return {x, y};
}

namespace {
void centre_once(QWidget* dialog, QWidget* parent) {
  try {
    const QRect pr = global_frame(parent);
    // The parent's own screen comes first; the screen under its centre and then the primary one
    // are fallbacks. Without any screen the dialog is centred but not clamped.
    QScreen* screen = parent->screen();
    if (!screen) screen = QGuiApplication::screenAt(pr.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      // A dialog made for a large screen still fits a small one (its buttons stay reachable).
      const QRect avail = screen->availableGeometry();
      // resize() takes a size without the frame, so the frame's share is taken off the available
      // area. With no frame, a 1050 x 900 dialog on an area of 1366 x 728 becomes 1050 x 728.
      const QSize frame_extra = (dialog->frameGeometry().size() - dialog->size()).expandedTo(QSize(0, 0));
      const QSize fit(std::min(dialog->width(), avail.width() - frame_extra.width()),
                      std::min(dialog->height(), avail.height() - frame_extra.height()));
      if (fit != dialog->size()) dialog->resize(fit);
    }
    // Measured again after the resize, because a minimum or fixed size of the dialog can keep it
    // larger than asked.
    const QSize ds = dialog->frameGeometry().size();
    const QPoint pos = screen ? centred_dialog_position(pr, ds, screen->availableGeometry())
                              : QPoint(pr.left() + floor_div2(pr.width() - ds.width()),
                                       pr.top() + floor_div2(pr.height() - ds.height()));
    dialog->move(pos);
  } catch (...) {
    // Stays where it is.
  }
}
}  // namespace

void _position_dialog_center(QWidget* dialog, QWidget* parent) {
  if (!dialog || !parent) return;
  centre_once(dialog, parent);
  QPointer<QWidget> d(dialog), p(parent);
  // The second pass repeats the placement with the sizes valid by then, as a window's frame is not
  // known before it is shown. The timer dies with the dialog, and the guarded pointers cover a
  // parent deleted in between.
  QTimer::singleShot(DIALOG_RECENTER_MS, dialog, [d, p] {
    if (d && p) centre_once(d, p);
  });
}

void _position_dialog_next_to_parent(QWidget* dialog, QWidget* parent) { _position_dialog_center(dialog, parent); }

// The caller keeps normal_geometry between calls: it is written on the way to maximised and read
// on the way back. An empty array leaves the placement to showNormal().
void toggle_maximize_window(QWidget* window, QByteArray& normal_geometry) {
  if (!window) return;
  if (window->isMaximized()) {
    window->showNormal();
    if (!normal_geometry.isEmpty()) {
      try {
        window->restoreGeometry(normal_geometry);
      } catch (...) {
      }
    }
  } else {
    try {
      // Has to be saved before showMaximized(), or the maximised place would be stored as the
      // normal one.
      normal_geometry = window->saveGeometry();
    } catch (...) {
    }
    window->showMaximized();
  }
}

bool start_system_move(QWidget* window) {
  if (!window) return false;
  // A widget has no window handle until its native window exists. False tells the caller to move
  // the window itself.
  QWindow* handle = window->windowHandle();
  if (!handle) return false;
  return handle->startSystemMove();
}

// ---- Card shadow -------------------------------------------------------------------------------

QPoint card_shadow_origin() { return {-CARD_SHADOW_BLUR, std::min(0, CARD_SHADOW_OFFSET_Y - CARD_SHADOW_BLUR)}; }

QImage card_shadow_image(const QSize& card, qreal device_pixel_ratio) {
  if (card.isEmpty()) return {};
  const qreal ratio = device_pixel_ratio > 0.0 ? device_pixel_ratio : 1.0;
  const QRect shape(QPoint(0, 0), card);
  const int b = CARD_SHADOW_BLUR;
  // The area covers the card and its moved, blurred shape. With a blur of 40 and an offset of 10,
  // a 400 x 300 card gives an area from (-40, -30) of 480 x 380. card_shadow_origin() must yield
  // the same corner, here (-40, 10 - 40), or the shadow would sit beside its card.
  const QRect area = shape.united(shape.translated(0, CARD_SHADOW_OFFSET_Y).adjusted(-b, -b, b, b));

  // The same steps as the drop shadow effect: the shape moved by the offset, its alpha blurred, then
  // tinted with the shadow colour.
  QImage shape_img(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  if (shape_img.isNull()) return {};
  shape_img.setDevicePixelRatio(ratio);
  shape_img.fill(0);
  {
    QPainter p(&shape_img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Moves the area's corner to the image's origin and adds the offset: in the example above by
    // (40, 30) + (0, 10) = (40, 40).
    p.translate(QPointF(-area.topLeft() + QPoint(0, CARD_SHADOW_OFFSET_Y)));
    p.drawRoundedRect(QRectF(shape), CARD_RADIUS, CARD_RADIUS);
  }
  QImage shadow(shape_img.size(), QImage::Format_ARGB32_Premultiplied);
  if (shadow.isNull()) return {};
  shadow.setDevicePixelRatio(ratio);
  shadow.fill(0);
  {
    // Each painter has a block of its own, so it has finished with its image before the next step
    // reads or paints it.
    QPainter p(&shadow);
    qt_blurImage(&p, shape_img, CARD_SHADOW_BLUR, false, true, 0);
  }
  {
    QPainter p(&shadow);
    // SourceIn keeps the blurred alpha and replaces the black: where the blur left half coverage,
    // a colour with alpha 100 ends up at about 50.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(area.size())),
               QColor(CARD_SHADOW_RGBA[0], CARD_SHADOW_RGBA[1], CARD_SHADOW_RGBA[2], CARD_SHADOW_RGBA[3]));
  }
  return shadow;
}

// The shadow is a sibling of the card, not its child, because a child would be clipped to the card
// and painted over it. A null card gives an inert widget without a parent.
CardShadow::CardShadow(QWidget* card) : QWidget(card ? card->parentWidget() : nullptr), _card(card) {
  setObjectName(QStringLiteral("cardShadow"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setFocusPolicy(Qt::NoFocus);
  if (!card) return;
  card->installEventFilter(this);
  stackUnder(card);
  _follow_card();
  // A card that is already visible sends no further Show event, so the shadow has to appear here.
  if (card->isVisible()) show();
}

bool CardShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _card) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        _follow_card();
        break;
      case QEvent::Show:
        _follow_card();
        // The stacking order may have changed while the card was hidden, so the shadow goes below
        // it again.
        stackUnder(_card);
        show();
        break;
      case QEvent::Hide:
        hide();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CardShadow::_follow_card() {
  if (!_card) return;
  const QRect card_geo = _card->geometry();
  const qreal ratio = devicePixelRatioF();
  // The blur is costly, so the picture is made again just for a new size or screen scale; a card
  // that merely moves reuses it.
  if (card_geo.size() != _made_for || ratio != _made_at_ratio) {
    _pixmap = QPixmap::fromImage(card_shadow_image(card_geo.size(), ratio));
    _made_for = card_geo.size();
    _made_at_ratio = ratio;
    update();
  }
  // The pixmap counts device pixels and the geometry logical ones: 960 pixels at a ratio of 2 are
  // 480 wide. Without a picture the widget shrinks to nothing.
  const QSize logical = _pixmap.isNull() ? QSize(0, 0) : (QSizeF(_pixmap.size()) / ratio).toSize();
  const QRect wanted(card_geo.topLeft() + card_shadow_origin(), logical);
  if (geometry() != wanted) setGeometry(wanted);
}

void CardShadow::paintEvent(QPaintEvent* event) {
  if (devicePixelRatioF() != _made_at_ratio) _follow_card();  // moved to a screen of another scale
  if (_pixmap.isNull() || !_card) return;
  // Every repaint of the video asks this widget too, as it lies under the card. The opaque card hides
  // all of the shadow but its corners and the strip around it, so only those are painted.
  const QRect inner = _card->geometry().translated(-pos()).adjusted(1, 1, -1, -1);  // not the border
  QRegion visible = event->region();
  // Two crossing bars remove the card's inside but spare its rounded corners. For an inner area of
  // 100 x 80 and a radius of 10 they measure 80 x 80 and 100 x 60, which leaves four 10 x 10
  // squares and the outer strip.
  visible -= QRegion(inner.adjusted(CARD_RADIUS, 0, -CARD_RADIUS, 0));
  visible -= QRegion(inner.adjusted(0, CARD_RADIUS, 0, -CARD_RADIUS));
  if (visible.isEmpty()) return;
  QPainter p(this);
  p.setClipRegion(visible);
  p.drawPixmap(0, 0, _pixmap);
}

// ---- Status label ------------------------------------------------------------------------------

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
  _bt.setInterval(STATUS_BLINK_MS);
  connect(&_bt, &QTimer::timeout, this, &StatusLabel::_blink_tick);
}

void StatusLabel::set_status(const QString& text, const QString& color, bool blink) {
  setText(text);
  setStyleSheet(QStringLiteral("color:") + color + QLatin1String(STATUS_STYLE_TAIL));
  if (blink) {
    _bt.start();
  } else {
    _bt.stop();
    // The timer may have stopped in the hidden half of a blink, so the label is brought back
    // explicitly.
    _on = true;
    show();
  }
}

void StatusLabel::_blink_tick() {
  _on = !_on;
  setVisible(_on);
}

// ---- Caption buttons ---------------------------------------------------------------------------

WinCaptionButton::WinCaptionButton(const QString& kind, QWidget* parent) : QPushButton(parent), _kind(kind) {
  setFlat(true);
  setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
  // Read once, at construction, and used for both the size and the glyph. At a factor of 1.25 the
  // button measures 58 x 40, as 57.5 rounds up.
  _f = display_scale_factor();
  setFixedSize(int(std::lround(46 * _f)), int(std::lround(32 * _f)));
}

void WinCaptionButton::enterEvent(QEvent* event) {
  // The button paints itself, so each hover change has to request a repaint; leaveEvent does the
  // same.
  _hover = true;
  update();
  QPushButton::enterEvent(event);
}

void WinCaptionButton::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QPushButton::leaveEvent(event);
}

// The base class does not paint here, so text, icon or style set on the button would not show.
// Glyphs are drawn around the centre in units of the scale factor.
void WinCaptionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double f = _f;
  const double cx = width() / 2.0;
  const double cy = height() / 2.0;
  const bool is_close = _kind == QLatin1String("close");
  if (_hover) {
    if (is_close) {
      p.fillRect(rect(), QColor(CAPTION_CLOSE_HOVER_RGB[0], CAPTION_CLOSE_HOVER_RGB[1], CAPTION_CLOSE_HOVER_RGB[2]));
    } else {
      p.fillRect(rect(), QColor(255, 255, 255, CAPTION_HOVER_ALPHA));
    }
  }
  QPen pen(is_close && _hover ? QColor(Qt::white) : QColor(C_CAPTION_GLYPH));
  // The line is at least a pixel wide: 0.95 becomes 1 at a factor of 1, while a factor of 2 gives
  // 1.9.
  pen.setWidthF(std::max(1.0, 0.95 * f));
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);

  if (_kind == QLatin1String("min")) {
    p.drawLine(QPointF(cx - 5 * f, cy), QPointF(cx + 5 * f, cy));
  } else if (_kind == QLatin1String("max")) {
    // The glyph is chosen while painting, so a change of window state needs an update() of this
    // button; _toggle_maximize and the title bar's event filter request it.
    if (!window()->isMaximized()) {
      p.drawRect(QRectF(cx - 4.5 * f, cy - 4.5 * f, 9 * f, 9 * f));
    } else {
      // Restore glyph: a front square and the visible edges of a second one behind it.
      const double h = 4.5 * f, s = 6.4 * f, o = 1.8 * f;
      p.drawRect(QRectF(cx - h, cy - h + o, s, s));
      // At a factor of 1 around (0, 0) the front square spans (-4.5, -2.7) to (1.9, 3.7). This
      // line starts on its top edge at (-2.7, -2.7), goes round by (-2.7, -4.5), (3.7, -4.5) and
      // (3.7, 1.9), and ends on its right edge at (1.9, 1.9), so no hidden edge is drawn.
      const QPointF back[] = {
          {cx - h + o, cy - h + o}, {cx - h + o, cy - h},         {cx - h + o + s, cy - h},
          {cx - h + o + s, cy - h + s}, {cx - h + s, cy - h + s},
      };
      p.drawPolyline(back, 5);
    }
  } else if (is_close) {
    const double d = 4.9 * f;
    p.drawLine(QPointF(cx - d, cy - d), QPointF(cx + d, cy + d));
    p.drawLine(QPointF(cx + d, cy - d), QPointF(cx - d, cy + d));
  }
}

// ---- Title bars --------------------------------------------------------------------------------

void DragBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  QWidget* win = window();
  // Where the pointer holds the window: pressed at (500, 300) on a window at (400, 280) gives
  // (100, 20). A move to (520, 310) then puts the window at (420, 290).
  _drag_pos = event->globalPos() - win->frameGeometry().topLeft();
  // Once the system moves the window, the stored point must go, or mouseMoveEvent would move it a
  // second time. drag_started is sent in either case.
  if (start_system_move(win)) _drag_pos.reset();
  event->accept();
  emit drag_started();
}

void DragBar::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !_drag_pos) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  window()->move(event->globalPos() - *_drag_pos);
  event->accept();
}

void DragBar::mouseReleaseEvent(QMouseEvent* event) {
  _drag_pos.reset();
  QWidget::mouseReleaseEvent(event);
}

// ---- Main title bar ----------------------------------------------------------------------------

WindowTitleBar::WindowTitleBar(QWidget* parent) : DragBar(parent) {
  setObjectName(QStringLiteral("windowTitleBar"));
  // A plain QWidget subclass does not paint the background of its style sheet without this
  // attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(TITLE_BAR_HEIGHT);
  setStyleSheet(QStringLiteral("QWidget#windowTitleBar{background:%1;border-top-left-radius:%2px;"
                               "border-top-right-radius:%2px;}")
                    .arg(C_TITLEBAR)
                    .arg(CARD_RADIUS));

  // Status texts go here but are never laid out or sized.
  status_lbl = new StatusLabel(this);
  status_lbl->setFixedSize(0, 0);

  auto* grid = new QGridLayout(this);
  // _place_centre repeats the side margins 14 and 12 as inner_left and inner_right, so they must
  // change together.
  grid->setContentsMargins(14, 0, 12, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 0);
  grid->setColumnStretch(2, 1);

  // Left: the talk time.
  auto* left = new QWidget(this);
  left->setAttribute(Qt::WA_TranslucentBackground, true);
  left->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* left_row = new QHBoxLayout(left);
  left_row->setContentsMargins(0, 0, 0, 0);
  left_row->setSpacing(14);
  timer_lbl = new QLabel(left);
  timer_lbl->setTextFormat(Qt::RichText);
  timer_lbl->setTextInteractionFlags(Qt::NoTextInteraction);
  timer_lbl->setFont(label_font(19, QFont::Bold));
  timer_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:19px;font-weight:700;background:transparent;")
                               .arg(C_ACCENT));
  // Hidden until set_talk_time_visible(true); while hidden it takes no room from the centre block.
  timer_lbl->hide();
  left_row->addWidget(timer_lbl);
  left_row->addStretch(1);
  grid->addWidget(left, 0, 0, Qt::AlignVCenter | Qt::AlignLeft);

  // Centre: logo over tagline.
  auto* centre = new QWidget(this);
  centre->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(centre);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  logo_lbl = new QLabel(centre);
  logo_lbl->setTextFormat(Qt::RichText);
  logo_lbl->setTextInteractionFlags(Qt::NoTextInteraction);
  logo_lbl->setText(QStringLiteral("<span style=\"color:#ffffff;\">ORV</span><span style=\"color:%1;\">EL</span>")
                        .arg(C_ACCENT));
  logo_lbl->setFont(label_font(46, QFont::Light, 14));
  // No font size may go into this sheet or the tagline's: it would override setFont(), by which
  // _place_centre scales both texts.
  logo_lbl->setStyleSheet(QStringLiteral("background:transparent;"));
  logo_lbl->setAlignment(Qt::AlignCenter);
  tagline_lbl = new QLabel(QStringLiteral("LEBENDIGE · SPRECH · BEGLEITUNG"), centre);
  tagline_lbl->setTextInteractionFlags(Qt::NoTextInteraction);
  tagline_lbl->setFont(label_font(15, QFont::Normal, 5));
  tagline_lbl->setStyleSheet(QStringLiteral("color:rgba(255,255,255,0.65);background:transparent;"));
  tagline_lbl->setAlignment(Qt::AlignCenter);
  col->addWidget(logo_lbl, 0, Qt::AlignHCenter);
  col->addWidget(tagline_lbl, 0, Qt::AlignHCenter);
  // The centre block is placed by _place_centre (middle of the bar, or the free space beside the
  // caption buttons when the window is narrow), not by the grid, so the side cells never push it
  // off the middle. The right cell is created later and stays above it for the pointer.
  _centre = centre;
  // Measured at full size, before any scaling. _place_centre works out its scale from these two
  // widths, so later font changes must not feed back into them.
  _logo_natural_width = logo_lbl->sizeHint().width();
  _tagline_natural_width = tagline_lbl->sizeHint().width();

  // Right: camera dot and caption buttons, at the top.
  auto* right = new QWidget(this);
  right->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* right_row = new QHBoxLayout(right);
  right_row->setContentsMargins(0, 10, 0, 0);
  right_row->setSpacing(0);
  right_row->addStretch(1);
  cam_dot = new QLabel(QStringLiteral("●"), right);
  cam_dot->setFixedSize(22, 22);
  cam_dot->setAlignment(Qt::AlignCenter);
  cam_dot->setTextInteractionFlags(Qt::NoTextInteraction);
  right_row->addWidget(cam_dot);
  min_btn = new WinCaptionButton(QStringLiteral("min"), right);
  max_btn = new WinCaptionButton(QStringLiteral("max"), right);
  close_btn = new WinCaptionButton(QStringLiteral("close"), right);
  right_row->addWidget(min_btn);
  right_row->addWidget(max_btn);
  right_row->addWidget(close_btn);
  grid->addWidget(right, 0, 2, Qt::AlignTop | Qt::AlignRight);
  _right_cell = right;

  connect(min_btn, &QPushButton::clicked, this, &WindowTitleBar::_minimize);
  connect(max_btn, &QPushButton::clicked, this, &WindowTitleBar::_toggle_maximize);
  connect(close_btn, &QPushButton::clicked, this, &WindowTitleBar::_close);

  _update_cam_dot();
}

void WindowTitleBar::_minimize() { window()->showMinimized(); }

void WindowTitleBar::_toggle_maximize() {
  // A connected receiver takes over the maximising, and then the bar leaves the window alone.
  // Without one it toggles the window itself and keeps the normal geometry in its own member.
  if (isSignalConnected(QMetaMethod::fromSignal(&WindowTitleBar::maximize_toggle_requested))) {
    emit maximize_toggle_requested();
  } else {
    toggle_maximize_window(window(), _own_normal_geometry);
  }
  max_btn->update();
}

void WindowTitleBar::_close() { window()->close(); }

void WindowTitleBar::set_camera_flag_source(std::function<bool()> source) {
  _camera_source = std::move(source);
  _update_cam_dot();
}

void WindowTitleBar::set_camera_on(bool on) {
  // The flag is stored but has no visible effect while a source is set, since _update_cam_dot
  // prefers the source.
  _camera_flag = on;
  _update_cam_dot();
}

void WindowTitleBar::_update_cam_dot() {
  bool on = _camera_flag;
  if (_camera_source) {
    try {
      on = _camera_source();
    } catch (...) {
      // A source that fails counts as camera off.
      on = false;
    }
  }
  // Setting a style sheet makes the label work out its style again, so an unchanged state is
  // skipped. The empty sheet marks the first call, which must style the dot even when it is off.
  if (on == _cam_on_shown && !cam_dot->styleSheet().isEmpty()) return;
  _cam_on_shown = on;
  // A transparent dot keeps its place, so the caption buttons never shift.
  cam_dot->setStyleSheet(QStringLiteral("color:%1;font-size:17px;background:transparent;")
                             .arg(on ? QString(C_CAMERA_ON) : QStringLiteral("transparent")));
  cam_dot->setToolTip(on ? QStringLiteral("Kamera aktiv") : QString());
}

void WindowTitleBar::set_talk_time(const QString& html) {
  timer_lbl->setText(html);
  // The time's width may have changed, and with it the room left for the logo.
  _place_centre();
}

void WindowTitleBar::set_talk_time_visible(bool visible) {
  timer_lbl->setVisible(visible);
  _place_centre();
}

void WindowTitleBar::_place_centre() {
  // Runs again on show, on resize and on talk time changes. Before the block exists or its logo
  // has been measured there is nothing to place.
  if (!_centre || _logo_natural_width <= 0) return;
  const int inner_left = 14;
  const int inner_right = width() - 12;
  const int cluster = _right_cell ? _right_cell->sizeHint().width() : 0;
  // isHidden() tells whether the label itself was hidden; isVisible() would also be false while
  // the window has not been shown yet.
  const int left_used = timer_lbl->isHidden() ? 0 : timer_lbl->sizeHint().width() + 14;
  // In the middle of the bar, clear of both side cells; when that leaves too little room for the
  // logo (a narrow window), in the middle of the space between them instead.
  const int side = std::max(cluster, left_used);
  int room = inner_right - inner_left - 2 * side;
  int mid = width() / 2;
  // The narrow case, for a logo of 300: a bar 560 wide with 80 used left and a cluster of 180
  // leaves room 174. Between the sides there are 368 - 94 = 274, so the block moves to the middle
  // 231 and scales to about 0.91.
  if (room < _logo_natural_width) {
    const int a = inner_left + left_used;
    const int b = inner_right - cluster;
    const int free_room = b - a;
    if (free_room > room) {
      room = free_room;
      mid = (a + b) / 2;
    }
  }
  auto apply_scale = [this](double scale) {
    // Each font change causes a new layout, so differences too small to see are ignored.
    if (std::abs(scale - _centre_scale) <= 1e-3) return;
    _centre_scale = scale;
    logo_lbl->setFont(label_font(std::max(1, int(std::lround(46 * scale))), QFont::Light, 14 * scale));
    tagline_lbl->setFont(label_font(std::max(1, int(std::lround(15 * scale))), QFont::Normal, 5 * scale));
  };
  constexpr double kMinScale = 0.25;
  // The logo is not enlarged beyond its natural size, and a negative room ends at the minimum
  // scale.
  double scale = std::clamp(room / double(_logo_natural_width), kMinScale, 1.0);
  apply_scale(scale);
  // Font sizes are whole pixels, so the text does not shrink exactly in step; correct until it fits.
  for (int i = 0; i < 4 && scale > kMinScale && logo_lbl->sizeHint().width() > room; ++i) {
    // Shrinks by the measured excess and a little more, so that rounding cannot stall it: scale
    // 0.7 with a logo of 210 in a room of 200 gives 0.667 - 0.01, about 0.657. After four rounds
    // or at the minimum scale the result is taken as it is.
    scale = std::max(kMinScale, scale * room / double(logo_lbl->sizeHint().width()) - 0.01);
    apply_scale(scale);
  }
  // The tagline runs below the caption buttons; it only has to stay inside the bar.
  const int tagline_w = int(std::ceil(_tagline_natural_width * _centre_scale));
  // An odd width splits unevenly, 301 into 150 and 151, so the right half is rounded up. The
  // tagline is also dropped at a scale of 0.55 or less.
  const bool tagline_fits = _centre_scale > 0.55 && mid - tagline_w / 2 >= inner_left &&
                            mid + (tagline_w + 1) / 2 <= inner_right;
  tagline_lbl->setVisible(tagline_fits);
  // Comes after the tagline's visibility is set, since a hidden label does not count in the
  // block's size.
  _centre->adjustSize();
  const QSize sz = _centre->sizeHint();
  _centre->setGeometry(mid - sz.width() / 2, (height() - sz.height()) / 2, sz.width(), sz.height());
}

void WindowTitleBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place_centre();
}

bool WindowTitleBar::is_caption_point(const QPoint& local) const {
  if (!rect().contains(local)) return false;
  // childAt gives the innermost visible child, so labels and empty cells count as caption and
  // buttons do not.
  return qobject_cast<QPushButton*>(childAt(local)) == nullptr;
}

void WindowTitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The stored drag point is dropped first, so a slight movement after the double click does not
    // drag the window that has just changed its state.
    _drag_pos.reset();
    _toggle_maximize();
    event->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(event);
}

void WindowTitleBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _place_centre();
  // The maximise glyph follows the window state, however it changed.
  QWidget* win = window();
  // The window is looked up on each show because the bar may have been given a new parent. The
  // filter then moves from the old window to the new one; a bar that is its own window is not
  // watched.
  if (win != this && win != _watched_window) {
    if (_watched_window) _watched_window->removeEventFilter(this);
    _watched_window = win;
    win->installEventFilter(this);
  }
}

bool WindowTitleBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watched_window && event->type() == QEvent::WindowStateChange) max_btn->update();
  return QWidget::eventFilter(watched, event);
}

// ---- Resize edges ------------------------------------------------------------------------------

ResizeEdgeRects resize_edge_rects(int w, int h, int g) {
  // Top and bottom take the corners and the sides fit between them, so nothing overlaps. For 800 x
  // 600 and a grip of 8 the left edge is (0, 8, 8, 584) and the bottom one (0, 592, 800, 8).
  return {QRect(0, g, g, h - 2 * g), QRect(w - g, g, g, h - 2 * g), QRect(0, 0, w, g), QRect(0, h - g, w, g)};
}

// Works out the geometry for dragging one side while the opposite side stays put. A step below the
// minimum size gives no result instead of a clamped one, so the window keeps its last accepted
// geometry.
std::optional<QRect> resize_edge_geometry(const QString& side, const QRect& start, const QPoint& delta,
                                          const QSize& minimum) {
  const int x0 = start.x(), y0 = start.y(), w0 = start.width(), h0 = start.height();
  const int dx = delta.x(), dy = delta.y();
  // Left and top change position and size together: from x 100 and width 800, a drag of 50 gives x
  // 150 and width 750, with the right side where it was. With a minimum width of 780 the same drag
  // is refused.
  if (side == QLatin1String("left")) {
    if (w0 - dx < minimum.width()) return std::nullopt;
    return QRect(x0 + dx, y0, w0 - dx, h0);
  }
  if (side == QLatin1String("right")) {
    if (w0 + dx < minimum.width()) return std::nullopt;
    return QRect(x0, y0, w0 + dx, h0);
  }
  if (side == QLatin1String("top")) {
    if (h0 - dy < minimum.height()) return std::nullopt;
    return QRect(x0, y0 + dy, w0, h0 - dy);
  }
  if (side == QLatin1String("bottom")) {
    if (h0 + dy < minimum.height()) return std::nullopt;
    return QRect(x0, y0, w0, h0 + dy);
  }
  // An unknown side name changes nothing.
  return std::nullopt;
}

ResizeEdge::ResizeEdge(QWidget* parent, const QString& side) : QWidget(parent), _side(side) {
  // The edge cannot be seen but still receives the mouse and shows the resize cursor.
  setAttribute(Qt::WA_TranslucentBackground, true);
  setStyleSheet(QStringLiteral("background:transparent;"));
  const bool horizontal = side == QLatin1String("left") || side == QLatin1String("right");
  setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
  setMouseTracking(false);
  raise();
}

void ResizeEdge::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _drag_start = event->globalPos();
    // Each move is computed from this starting geometry and the whole distance, not from the
    // previous step, so refused steps add no drift and the side meets the pointer again when it
    // returns.
    _drag_geo = window()->geometry();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ResizeEdge::mouseMoveEvent(QMouseEvent* event) {
  if (!_drag_start || !(event->buttons() & Qt::LeftButton)) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  QWidget* win = window();
  const auto geo = resize_edge_geometry(_side, _drag_geo, event->globalPos() - *_drag_start, win->minimumSize());
  if (geo) win->setGeometry(*geo);
  event->accept();
}

void ResizeEdge::mouseReleaseEvent(QMouseEvent* event) {
  _drag_start.reset();
  QWidget::mouseReleaseEvent(event);
}

void layout_resize_edges(QWidget* window, ResizeEdge* left, ResizeEdge* right, ResizeEdge* top,
                         ResizeEdge* bottom) {
  if (!window) return;
  // The rectangles hold for the present size, so this has to run again after each resize of the
  // window.
  const ResizeEdgeRects r = resize_edge_rects(window->width(), window->height());
  const std::pair<ResizeEdge*, QRect> edges[] = {{left, r.left}, {right, r.right}, {top, r.top}, {bottom, r.bottom}};
  for (const auto& [edge, rect] : edges) {
    if (!edge) continue;
    // Raised each time, as widgets added later would otherwise cover the edge and take its mouse
    // events. Null edges are skipped.
    edge->raise();
    edge->setGeometry(rect);
  }
}

// ---- Dialog title bar --------------------------------------------------------------------------

DialogTitleBar::DialogTitleBar(QWidget* parent, const QString& title) : DragBar(parent) {
  setObjectName(QStringLiteral("dialogTitleBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(DIALOG_TITLE_BAR_HEIGHT);
  // The selector names this widget, so the bottom border is not inherited by the title and the
  // button.
  setStyleSheet(QStringLiteral("QWidget#dialogTitleBar{background:%1;border-bottom:1px solid rgba(0,180,255,0.10);}")
                    .arg(C_TITLEBAR));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 12, 0);
  row->setSpacing(8);
  title_lbl = new QLabel(title, this);
  title_lbl->setTextInteractionFlags(Qt::NoTextInteraction);
  title_lbl->setFont(label_font(15, QFont::Bold, 1));
  title_lbl->setStyleSheet(QStringLiteral("color:white;font-size:15px;font-weight:700;background:transparent;"));
  row->addWidget(title_lbl);
  row->addStretch(1);
  close_btn = new QPushButton(QStringLiteral("×"), this);
  close_btn->setFixedSize(32, 28);
  close_btn->setCursor(Qt::PointingHandCursor);
  // Keeps the button out of the tab order and leaves the keyboard focus with the dialog's content
  // on a click.
  close_btn->setFocusPolicy(Qt::NoFocus);
  close_btn->setStyleSheet(QStringLiteral(
      "QPushButton{background:rgba(255,60,60,0.15);color:rgba(255,255,255,0.6);border:none;border-radius:14px;"
      "font-size:20px;font-weight:bold;padding:0px;}"
      "QPushButton:hover{background:#8c3040;color:white;}"));
  row->addWidget(close_btn);
  // Closing a dialog rejects it.
  connect(close_btn, &QPushButton::clicked, this, [this] { window()->close(); });
}

}  // namespace orvel
