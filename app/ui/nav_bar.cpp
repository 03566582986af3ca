/*
 * Draws a row of four icon tabs and reports left and right clicks on them as signals that carry
 * the tab's key. The constructor makes one button per tab and stores button and active flag under
 * the same key. _apply_colour turns the flag into a colour and uses it for both the rendered SVG
 * icon and the button's style sheet. A click does not change the flag here: the receiver of the
 * signal has to call set_active, which takes the same path through _apply_colour.
 */
#include "ui/nav_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QToolButton>

#include "core/localization.h"
#include "ui/look.h"

namespace orvel {

// Both values go in with one arg() call, which fills %1 and %2 in a single pass, so a percent sign
// inside the shapes is not taken for a placeholder.
QString nav_svg(const QString& inner, const QString& color) {
  return QStringLiteral(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\" viewBox=\"0 0 24 24\" "
             "fill=\"none\" stroke=\"%1\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
             "stroke-linejoin=\"round\">%2</svg>")
      .arg(color, inner);
}

QIcon _nav_svg_icon(const QString& inner, const QString& color) {
  QSvgRenderer renderer(nav_svg(inner, color).toUtf8());
  QPixmap pm(120, 120);
  // A new pixmap has undefined content. The fill gives the icon a clear background and leaves it
  // blank when the SVG cannot be parsed.
  pm.fill(Qt::transparent);
  if (renderer.isValid()) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
  }
  return QIcon(pm);
}

const QStringList BottomNavBar::KEYS = {QStringLiteral("avatar"), QStringLiteral("camera"), QStringLiteral("chat"),
                                        QStringLiteral("settings")};

QString BottomNavBar::icon_inner(const QString& key) {
  if (key == QLatin1String("avatar"))
    return QStringLiteral("<circle cx=\"12\" cy=\"8\" r=\"4\"/><path d=\"M4 21c0-4.4 3.6-8 8-8s8 3.6 8 8\"/>");
  if (key == QLatin1String("camera"))
    return QStringLiteral(
        "<path d=\"M4 8h3l2-3h6l2 3h3a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z\"/>"
        "<circle cx=\"12\" cy=\"14\" r=\"3.5\"/>");
  if (key == QLatin1String("chat")) return QStringLiteral("<path d=\"M4 5h16v11H9l-5 4z\"/>");
  if (key == QLatin1String("settings"))
    return QStringLiteral(
        "<circle cx=\"12\" cy=\"12\" r=\"3\"/><circle cx=\"12\" cy=\"12\" r=\"7\"/>"
        "<path d=\"M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1\"/>");
  return {};
}

namespace {
QString tab_style(const QString& color) {
  return QStringLiteral(
             "QToolButton{background:transparent;border:none;color:%1;font-size:17px;font-weight:500;}"
             "QToolButton:hover{background:%2;border-radius:14px;}")
      .arg(color, QLatin1String(C_HAIRLINE));
}
}  // namespace

BottomNavBar::BottomNavBar(QWidget* owner, bool camera_on) : QWidget(owner) {
  setObjectName(QStringLiteral("bottomNavBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(92);
  setStyleSheet(QStringLiteral("QWidget#bottomNavBar{background:%1;border-top:1px solid %2;"
                               "border-bottom-left-radius:%3px;border-bottom-right-radius:%3px;}")
                    .arg(QLatin1String(C_TITLEBAR), QLatin1String(C_HAIRLINE))
                    .arg(CARD_RADIUS));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 3, 16, 4);
  row->setSpacing(0);

  // A null tooltip_key means no tooltip. The keys must match those icon_inner knows, because an
  // unknown key yields empty shapes and so an empty icon.
  const struct {
    const char* key;
    const char* text_key;
    const char* tooltip_key;
  } tabs[] = {{"avatar", "nav_avatars", nullptr},
              {"camera", "nav_camera", "tooltip_nav_camera"},
              {"chat", "nav_chat", "tooltip_nav_chat"},
              {"settings", "nav_settings", nullptr}};
  for (const auto& t : tabs) {
    const QString key = QLatin1String(t.key);
    auto* b = new QToolButton(this);
    b->setText(TR(QLatin1String(t.text_key)));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setIconSize(QSize(40, 40));
    b->setCursor(Qt::PointingHandCursor);
    // Without focus, a click on a tab leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (t.tooltip_key) b->setToolTip(TR(QLatin1String(t.tooltip_key)));
    // This policy makes Qt emit customContextMenuRequested, from which tab_right_clicked is sent.
    b->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(b, &QToolButton::clicked, this, [this, key] { emit tab_clicked(key); });
    connect(b, &QToolButton::customContextMenuRequested, this, [this, key] { emit tab_right_clicked(key); });
    row->addWidget(b);
    _btn.insert(key, b);
    _active.insert(key, key == QLatin1String("chat") || (key == QLatin1String("camera") && camera_on));
    _apply_colour(key);
  }
  // The loop has coloured each tab once, so the counter stands at 4 here; the reset makes it count
  // only later changes.
  _recolours = 0;
}

void BottomNavBar::set_active(const QString& key, bool active) {
  // The key test also keeps the operator[] below from adding an unknown key to _active.
  if (!_btn.contains(key) || _active.value(key) == active) return;
  _active[key] = active;
  _apply_colour(key);
}

void BottomNavBar::_apply_colour(const QString& key) {
  QToolButton* b = _btn.value(key);
  if (!b) return;
  const QString color = QLatin1String(_active.value(key) ? ACTIVE : INACTIVE);
  b->setIcon(_nav_svg_icon(icon_inner(key), color));
  b->setStyleSheet(tab_style(color));
  ++_recolours;
}

}  // namespace orvel
