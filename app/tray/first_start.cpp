/*
 * Asks at first start whether the program should have a tray icon and start at login, and stores
 * the answer. _run_first_start takes the choice from the runner it is given or from a modal
 * TraySetupDialog, saves it and, only after an accepted dialog, switches autostart. The dialog
 * merely collects the two check boxes, which are read once it has closed. The language is the
 * exception: a click on it is saved and applied at once, and cancelling does not take it back.
 */
#include "tray/first_start.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "tray/autostart.h"
#include "ui/look.h"

namespace orvel {

namespace {

// Text without a line break comes back whole.
QString first_line(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0); }

QString check_box_style() {
  return QStringLiteral(
             "QCheckBox{color:%1;font-size:20px;font-weight:600;spacing:8px;background:transparent;}"
             "QCheckBox::indicator{width:20px;height:20px;border-radius:5px;border:2px solid %2;"
             "background:rgba(255,255,255,0.06);}"
             "QCheckBox::indicator:checked{background:%2;}")
      .arg(QLatin1String(C_TEXT), QLatin1String(C_ACCENT));
}

}  // namespace

// The hover rule replaces only the background, so the border still marks the chosen language under
// the mouse.
QString TraySetupDialog::lang_button_style(bool active) {
  const QString look = active ? QStringLiteral("background:rgba(0,180,255,0.25);border:2px solid %1;").arg(QLatin1String(C_ACCENT))
                              : QStringLiteral("background:rgba(255,255,255,0.07);border:1px solid rgba(255,255,255,0.15);");
  return QStringLiteral("QPushButton{%1color:white;border-radius:10px;padding:10px 20px;font-size:21px;font-weight:600;}"
                        "QPushButton:hover{background:rgba(0,180,255,0.20);}")
      .arg(look);
}

TraySetupDialog::TraySetupDialog(QWidget* parent) : FramelessDialog(parent, TR(QStringLiteral("setup_title"))) {
  setObjectName(QStringLiteral("traySetupDialog"));
  // Set before _retranslate() runs, which takes every text and the marked button from _lang.
  _lang = app_language();

  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(28, 22, 28, 22);
  col->setSpacing(16);

  question_lbl = new QLabel(body);
  question_lbl->setStyleSheet(QStringLiteral("color:white;font-size:20px;font-weight:700;background:transparent;"));
  desc_lbl = new QLabel(body);
  desc_lbl->setWordWrap(true);
  desc_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:20px;background:transparent;").arg(QLatin1String(C_SUBTEXT)));
  cb_tray = new QCheckBox(body);
  // Saving without touching anything therefore means tray on and autostart off.
  cb_tray->setChecked(true);
  cb_tray->setStyleSheet(check_box_style());
  cb_autostart = new QCheckBox(body);
  cb_autostart->setChecked(false);
  cb_autostart->setStyleSheet(check_box_style());
  note_lbl = new QLabel(body);
  note_lbl->setWordWrap(true);
  note_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:20px;background:transparent;").arg(QLatin1String(C_SUBTEXT)));
  lang_title_lbl = new QLabel(body);
  lang_title_lbl->setStyleSheet(
      QStringLiteral("color:%1;font-size:21px;font-weight:600;background:transparent;").arg(QLatin1String(C_TEXT)));

  auto* lang_row = new QHBoxLayout();
  btn_de = new QPushButton(body);
  btn_en = new QPushButton(body);
  for (QPushButton* b : {btn_de, btn_en}) {
    b->setCursor(Qt::PointingHandCursor);
    // A push button in a dialog can take over the Enter key when it gains focus; without focus a
    // language click leaves Enter with the save button.
    b->setFocusPolicy(Qt::NoFocus);
    lang_row->addWidget(b);
  }
  lang_row->addStretch(1);
  connect(btn_de, &QPushButton::clicked, this, [this] { _setup_set_lang(QStringLiteral("de")); });
  connect(btn_en, &QPushButton::clicked, this, [this] { _setup_set_lang(QStringLiteral("en")); });

  col->addWidget(question_lbl);
  col->addWidget(desc_lbl);
  col->addWidget(cb_tray);
  col->addWidget(cb_autostart);
  col->addWidget(note_lbl);
  col->addWidget(lang_title_lbl);
  col->addLayout(lang_row);
  col->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_btn = new QPushButton(body);
  cancel_btn->setStyleSheet(_styled_btn());
  save_btn = new QPushButton(body);
  save_btn->setStyleSheet(_styled_btn(QString(), QString::fromLatin1(APP_PANEL), QString::fromLatin1(APP_BORDER), true));
  save_btn->setDefault(true);
  for (QPushButton* b : {cancel_btn, save_btn}) {
    b->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(b);
  }
  col->addLayout(buttons);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_btn, &QPushButton::clicked, this, &QDialog::accept);

  root_layout()->addWidget(body, 1);
  // The labels and buttons were made without text and get it here. This has to follow their
  // creation, since _retranslate() uses all of them unchecked.
  _retranslate();
  resize(700, 380);
}

bool TraySetupDialog::tray_enabled() const { return cb_tray->isChecked(); }
bool TraySetupDialog::autostart_enabled() const { return cb_autostart->isChecked(); }

// A failed save is only logged: the language still changes for the running program and this
// dialog, but the stored setting may not follow.
void TraySetupDialog::_setup_set_lang(const QString& lang) {
  _lang = lang;
  try {
    _save_app_lang(lang);
  } catch (const std::exception& e) {
    console(QStringLiteral("⚠️ Sprache nicht gespeichert: ") + QString::fromLocal8Bit(e.what()));
  }
  set_app_language(lang);
  _retranslate();
}

void TraySetupDialog::_retranslate() {
  const QString title = TR(QStringLiteral("setup_title"), _lang);
  setWindowTitle(title);
  if (title_bar() && title_bar()->title_lbl) title_bar()->title_lbl->setText(title);
  question_lbl->setText(TR(QStringLiteral("setup_question"), _lang));
  desc_lbl->setText(TR(QStringLiteral("setup_desc"), _lang));
  // The translated text may have more than one line, and the check box shows just the first.
  cb_tray->setText(first_line(TR(QStringLiteral("tray_cb1"), _lang)));
  cb_autostart->setText(first_line(TR(QStringLiteral("tray_cb2"), _lang)));
  note_lbl->setText(TR(QStringLiteral("setup_note"), _lang));
  lang_title_lbl->setText(QStringLiteral("🌐 ") + TR(QStringLiteral("lang_label"), _lang) + QStringLiteral(":"));
  btn_de->setText(QStringLiteral("🇩🇪  ") + TR(QStringLiteral("lang_de"), _lang));
  btn_en->setText(QStringLiteral("🇬🇧  ") + TR(QStringLiteral("lang_en"), _lang));
  btn_de->setStyleSheet(lang_button_style(_lang == QLatin1String("de")));
  btn_en->setStyleSheet(lang_button_style(_lang == QLatin1String("en")));
  // setChecked() has no effect on a button that is not checkable, so this comes first. A checkable
  // button also toggles itself when clicked: a click on the active language unchecks it, and the
  // setChecked() calls below check it again.
  btn_de->setCheckable(true);
  btn_en->setCheckable(true);
  btn_de->setChecked(_lang == QLatin1String("de"));
  btn_en->setChecked(_lang == QLatin1String("en"));
  cancel_btn->setText(TR(QStringLiteral("cancel"), _lang));
  save_btn->setText(TR(QStringLiteral("save"), _lang));
}

// Returns whether this was a first start, not whether something was saved: a cancelled dialog or a
// failed save also gives true.
bool _run_first_start(const FirstStartDialogRunner& run_dialog, const std::function<void(bool)>& set_autostart) {
  if (!_is_first_start()) return false;
  FirstStartChoice choice;
  bool saved = false;
  try {
    // A given runner replaces the dialog completely: it fills the choice, and its return value
    // stands for accepted.
    if (run_dialog) {
      saved = run_dialog(choice);
    } else {
      TraySetupDialog dlg;
      saved = dlg.exec() == QDialog::Accepted;
      // Read even after a cancel, but the choice is used only when `saved` is true.
      choice.tray = dlg.tray_enabled();
      choice.autostart = dlg.autostart_enabled();
    }
  } catch (...) {
    // An exception while asking counts as a cancel, so the branch that stores both settings as off
    // still runs.
    saved = false;
  }
  try {
    if (saved) {
      // The settings are saved first; if that throws, autostart is left untouched.
      _save_tray_settings(choice.tray, choice.autostart);
      if (set_autostart) {
        set_autostart(choice.autostart);
      } else {
        // This default reports a failure only on the console, so the saved setting can say on
        // while no entry was written.
        _set_windows_autostart(choice.autostart);
      }
    } else {
      // Both settings are stored as off, and the system's autostart is not called.
      _save_tray_settings(false, false);
    }
  } catch (const std::exception& e) {
    console(QStringLiteral("⚠️ Einrichtung nicht gespeichert: ") + QString::fromLocal8Bit(e.what()));
  }
  return true;
}

}  // namespace orvel
