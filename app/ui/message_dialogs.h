#pragma once
// ORVEL's own dialogs: the frameless styled dialog every dialog of the program builds on, the
// information / warning / yes-cancel message dialogs, and the shared push-button style.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include "ui/look.h"
#include "ui/window_frame.h"

namespace orvel {

// Style sheet of an ordinary (bg/border) or highlighted (accent gradient, accent border) push button.
// The text argument is not used; callers set the button text themselves.
QString _styled_btn(const QString& text = QString(), const QString& bg = QString(APP_PANEL),
                    const QString& border = QString(APP_BORDER), bool accent = false);

// The common form of every dialog of the program: modal, frameless, styled background, the dialog
// style, and a root column (no margins, no spacing) that starts with a DialogTitleBar carrying the
// title. The rounded mask is applied when the dialog first runs (0 ms after construction) and kept in
// step with later size changes. The title bar's × and Escape reject the dialog.
//
//   FramelessDialog dlg(parent, "Titel");
//   dlg.root_layout()->addWidget(content, 1);
//   dlg.resize(520, 300);
//   dlg.center_over_parent();
//   if (dlg.exec() == QDialog::Accepted) ...
class FramelessDialog : public QDialog {
  Q_OBJECT
 public:
  FramelessDialog(QWidget* parent, const QString& title);

  DialogTitleBar* title_bar() const { return _title_bar; }
  QVBoxLayout* root_layout() const { return _root; }
  // Centres over the parent now and again after the first layout pass (nothing without a parent).
  void center_over_parent();
  // A button bar like the message dialogs': card background, thin top border, margins 24/12,
  // a leading stretch. Add buttons with bar->layout()->addWidget(...).
  static QWidget* make_button_bar(QWidget* parent, int side_margin = 24);
  // A styled push button (highlighted with `accent`) appended to such a bar.
  static QPushButton* add_bar_button(QWidget* bar, const QString& text, bool accent = false);
  // The highlighted "OK" button, 120 px wide, appended to such a bar; it accepts the dialog.
  QPushButton* add_ok_button(QWidget* bar);

  // The height the content needs at the current width, for dialogs whose text can grow.
  int needed_height() const;

 protected:
  // Runs once, 0 ms after construction (inside the modal loop when exec() follows at once). The base
  // applies the rounded mask; subclasses may adjust their size first.
  virtual void _after_first_layout();
  void resizeEvent(QResizeEvent* event) override;

 private:
  DialogTitleBar* _title_bar = nullptr;
  QVBoxLayout* _root = nullptr;
  bool _masked = false;
};

// The information / warning dialog ("OK") or the question dialog (cancel, "✔ Ja").
class MessageDialog : public FramelessDialog {
  Q_OBJECT
 public:
  enum class Kind { Info, Confirm };
  MessageDialog(QWidget* parent, const QString& title, const QString& message, Kind kind);

  Kind kind() const { return _kind; }
  QLabel* message_lbl = nullptr;
  QPushButton* ok_btn = nullptr;      // Info only
  QPushButton* cancel_btn = nullptr;  // Confirm only
  QPushButton* yes_btn = nullptr;     // Confirm only

 protected:
  // Grows the dialog when the message needs more height than it has, then masks the final size.
  void _after_first_layout() override;

 private:
  Kind _kind;
};

// Shows the information dialog modally; returns when it is closed (OK, ×, Escape).
void _orvel_info(QWidget* parent, const QString& title, const QString& message);
// Same look and behaviour as _orvel_info.
void _orvel_warning(QWidget* parent, const QString& title, const QString& message);
// True only when "✔ Ja" was pressed; cancel, × and Escape give false.
bool _orvel_confirm(QWidget* parent, const QString& title, const QString& message);

}  // namespace orvel
