#pragma once
// The first start: before the main window exists, TraySetupDialog asks how ORVEL should run (tray
// mode, start at login) and lets the user pick the interface language. Whatever the answer, the
// dialog never comes back.
#include <QString>

#include <functional>

#include "ui/message_dialogs.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace orvel {

class TraySetupDialog : public FramelessDialog {
  Q_OBJECT

 public:
  explicit TraySetupDialog(QWidget* parent = nullptr);

  bool tray_enabled() const;
  bool autostart_enabled() const;
  // A language button: app_lang is stored at once, the running language switches and every text of
  // the dialog is set again in it.
  void _setup_set_lang(const QString& lang);

  QLabel* question_lbl = nullptr;
  QLabel* desc_lbl = nullptr;
  QCheckBox* cb_tray = nullptr;
  QCheckBox* cb_autostart = nullptr;
  QLabel* note_lbl = nullptr;
  QLabel* lang_title_lbl = nullptr;
  QPushButton* btn_de = nullptr;
  QPushButton* btn_en = nullptr;
  QPushButton* cancel_btn = nullptr;
  QPushButton* save_btn = nullptr;

  static QString lang_button_style(bool active);

 private:
  void _retranslate();
  QString _lang;
};

// The first-start step of the start-up: when the first start is not done yet, the dialog runs
// modally. Saved: both choices are stored (and the first start marked done) and the autostart entry
// follows the second one. Cancelled (button, ×, Escape): both are stored as false and the autostart
// entry is left alone. `run_dialog` returns whether the dialog was saved and fills the choices; the
// default shows TraySetupDialog.
struct FirstStartChoice {
  bool tray = false;
  bool autostart = false;
};
using FirstStartDialogRunner = std::function<bool(FirstStartChoice&)>;
// Returns false when nothing was asked (not the first start).
bool _run_first_start(const FirstStartDialogRunner& run_dialog = {},
                      const std::function<void(bool)>& set_autostart = {});

}  // namespace orvel
