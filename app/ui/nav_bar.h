#pragma once
// The navigation bar under the stage: four tabs (Avatare, Kamera, Chat, Einstellungen) with outline
// icons that turn bright while their tab is active.
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "ui/look.h"

class QToolButton;

namespace orvel {

// An outline SVG icon of 120 x 120 with view box 0 0 24 24 around the inner shapes, stroked in color.
QString nav_svg(const QString& inner, const QString& color);
QIcon _nav_svg_icon(const QString& inner, const QString& color);

class BottomNavBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* ACTIVE = C_NAV_ACTIVE;
  static constexpr const char* INACTIVE = C_NAV_INACTIVE;
  // The tab keys in their order.
  static const QStringList KEYS;  // avatar, camera, chat, settings
  // Inner shapes of a tab's icon.
  static QString icon_inner(const QString& key);

  // camera_on: the Kamera tab starts active when the camera is enabled.
  explicit BottomNavBar(QWidget* owner, bool camera_on = false);

  // Recolours a tab; nothing for an unknown key or an unchanged state.
  void set_active(const QString& key, bool active);
  bool is_active(const QString& key) const { return _active.value(key, false); }
  QToolButton* button(const QString& key) const { return _btn.value(key, nullptr); }
  // How often a tab was recoloured (a repaint happened); lets callers see that nothing changed.
  int recolour_count() const { return _recolours; }

  QHash<QString, QToolButton*> _btn;
  QHash<QString, bool> _active;

 signals:
  void tab_clicked(const QString& key);
  void tab_right_clicked(const QString& key);

 private:
  void _apply_colour(const QString& key);
  int _recolours = 0;
};

}  // namespace orvel
