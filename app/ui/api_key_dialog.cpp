/*
 * Asks the user for an API key, or explains how to set one when no keyring service can keep it.
 * The constructor builds one of two forms: with a keyring, a password field with cancel and save
 * buttons; without one, a message and an OK button, to which a checkbox and key field for file
 * storage can be added later. The dialog stores nothing itself: a key leaves it through one of two
 * signals, depending on the form, and the receiver has to keep it. The texts are static functions
 * of language, reason and keyring state.
 */
#include "ui/api_key_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "core/localization.h"

namespace orvel {

namespace {
// Only the exact code "en" selects English; any other value, including "en-US" or an empty string,
// gives German.
bool english(const QString& lang) { return lang == QLatin1String("en"); }
}  // namespace

QString ApiKeyDialog::title_text(const QString& lang, Reason reason) {
  if (reason == Reason::Refused) {
    return english(lang) ? QStringLiteral("API key refused") : QStringLiteral("API-Schlüssel abgelehnt");
  }
  return english(lang) ? QStringLiteral("API key missing") : QStringLiteral("API-Schlüssel fehlt");
}

// Keyring state and reason give four messages, each in two languages. The keyring state passed
// here must be the one the dialog is built with, because the keyring texts ask for input in a
// field that the other form lacks.
QString ApiKeyDialog::message_text(bool keyring_available, const QString& lang, Reason reason) {
  if (reason == Reason::Refused) {
    if (keyring_available) {
      return english(lang)
                 ? QStringLiteral("The DashScope service refused the API key. Enter a valid key here: it replaces "
                                  "the old one in your desktop keyring.")
                 : QStringLiteral("Der DashScope-Dienst hat den API-Schlüssel abgelehnt. Gib hier einen gültigen "
                                  "Schlüssel ein: Er ersetzt den alten im Schlüsselbund deines Desktops.");
    }
    return english(lang)
               ? QStringLiteral("The DashScope service refused the API key. No keyring service is running on this "
                                "desktop to keep a new one.\n\nSet a valid key in the environment variable "
                                "DASHSCOPE_API_KEY and start ORVEL again.")
               : QStringLiteral("Der DashScope-Dienst hat den API-Schlüssel abgelehnt. Auf diesem Desktop läuft kein "
                                "Schlüsselbund-Dienst, der einen neuen aufbewahren könnte.\n\nSetze einen gültigen "
                                "Schlüssel in der Umgebungsvariablen DASHSCOPE_API_KEY und starte ORVEL neu.");
  }
  if (keyring_available) {
    return english(lang)
               ? QStringLiteral("ORVEL needs a DashScope API key to talk with you. Enter it here: it is kept in "
                                "your desktop keyring, never in a file.")
               : QStringLiteral("Für Gespräche braucht ORVEL einen DashScope-API-Schlüssel. Gib ihn hier ein: "
                                "Er wird im Schlüsselbund deines Desktops gespeichert, nie in einer Datei.");
  }
  return english(lang)
             ? QStringLiteral("ORVEL needs a DashScope API key to talk with you, but no keyring service is running "
                              "on this desktop to keep it safely.\n\nSet the key in the environment variable "
                              "DASHSCOPE_API_KEY and start ORVEL again.")
             : QStringLiteral("Für Gespräche braucht ORVEL einen DashScope-API-Schlüssel, aber auf diesem Desktop "
                              "läuft kein Schlüsselbund-Dienst, der ihn sicher aufbewahren könnte.\n\nSetze den "
                              "Schlüssel in der Umgebungsvariablen DASHSCOPE_API_KEY und starte ORVEL neu.");
}

QString ApiKeyDialog::save_text(const QString& lang) {
  return english(lang) ? QStringLiteral("Save and connect") : QStringLiteral("Speichern und verbinden");
}

QString ApiKeyDialog::placeholder_text(const QString& lang) {
  return english(lang) ? QStringLiteral("DashScope API key") : QStringLiteral("DashScope-API-Schlüssel");
}

ApiKeyDialog::ApiKeyDialog(QWidget* parent, bool keyring_available, const QString& lang, Reason reason)
    : FramelessDialog(parent, title_text(lang, reason)), _keyring(keyring_available), _english(english(lang)), _reason(reason) {
  setObjectName(QStringLiteral("apiKeyDialog"));
  message_lbl = new QLabel(message_text(keyring_available, lang, reason), this);
  message_lbl->setWordWrap(true);
  message_lbl->setStyleSheet(
      QStringLiteral("color:%1;font-size:20px;padding:24px 24px 12px 24px;background:transparent;").arg(C_TEXT));
  root_layout()->addWidget(message_lbl, 1);

  // The key field and the save and cancel buttons exist only in this branch, and the OK button
  // only in the other, so later code has to test these pointers before using them.
  if (keyring_available) {
    auto* field_box = new QWidget(this);
    field_box->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* field_row = new QHBoxLayout(field_box);
    field_row->setContentsMargins(24, 0, 24, 16);
    key_edit = new QLineEdit(field_box);
    key_edit->setEchoMode(QLineEdit::Password);
    key_edit->setPlaceholderText(placeholder_text(lang));
    key_edit->setAttribute(Qt::WA_InputMethodEnabled, false);  // no candidate windows holding the key
    key_edit->setStyleSheet(QStringLiteral("QLineEdit{background:%1;border:1px solid %2;border-radius:10px;"
                                           "color:%3;font-size:19px;padding:8px 12px;}")
                                .arg(APP_PANEL, APP_BORDER, C_TEXT));
    field_row->addWidget(key_edit);
    root_layout()->addWidget(field_box);
  }

  QWidget* bar = make_button_bar(this);
  if (keyring_available) {
    // The language is reduced to "en" or "de" first, so that this button falls back to German just
    // like the dialog's own texts.
    cancel_btn = add_bar_button(bar, TR(QStringLiteral("cancel"), english(lang) ? QStringLiteral("en") : QStringLiteral("de")));
    save_btn = add_bar_button(bar, save_text(lang), true);
    // The field starts empty, so no textChanged has arrived yet to set the button's state; from
    // then on each edit enables or disables it. White space alone leaves it disabled.
    save_btn->setEnabled(false);
    save_btn->setDefault(true);
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(key_edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { save_btn->setEnabled(!text.trimmed().isEmpty()); });
    // Shared by the save button and the Enter key. Enter in the field does not depend on the
    // button being enabled, hence the separate test for an empty key. The key is copied before the
    // field is cleared, and a second call for the same key press finds the field empty and
    // returns, so the key is emitted once.
    const auto save = [this] {
      const QString key = key_edit->text().trimmed();
      if (key.isEmpty()) return;
      key_edit->clear();  // the text leaves the widget at once
      // The dialog is accepted before the key is handed on, so receivers connected directly run
      // when it already has its result.
      accept();
      emit key_entered(key);
    };
    connect(save_btn, &QPushButton::clicked, this, save);
    connect(key_edit, &QLineEdit::returnPressed, this, save);
    resize(640, 340);
    setMinimumSize(560, 320);
  } else {
    ok_btn = add_ok_button(bar);
    resize(640, 360);
  }
  root_layout()->addWidget(bar);
}

// The message wraps, so the height it needs depends on language, font and width. The dialog is
// only ever made taller here, and before the base class does its own part, so that the base class
// sees the final size.
void ApiKeyDialog::_after_first_layout() {
  const int need = needed_height();
  if (need > height()) resize(width(), need);
  FramelessDialog::_after_first_layout();
  // Without a keyring there is no field to focus.
  if (key_edit) key_edit->setFocus(Qt::OtherFocusReason);
}

// Extends the form without a keyring by a way to keep the key in a file. The caller supplies the
// explanation shown above the checkbox. Nothing is emitted unless the user both ticks the box and
// types a key.
void ApiKeyDialog::offer_file_opt_in(const QString& note) {
  // With a keyring the offer does not apply, and a second call must not add another box or connect
  // the OK button twice, which would emit the key twice.
  if (_keyring || file_optin || !ok_btn) return;
  auto* box = new QWidget(this);
  box->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 0, 24, 16);
  auto* note_lbl = new QLabel(note, box);
  note_lbl->setWordWrap(true);
  note_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:17px;background:transparent;").arg(C_SUBTEXT));
  col->addWidget(note_lbl);
  file_optin = new QCheckBox(_english ? QStringLiteral("Keep the key unencrypted in \u201ccredentials\u201d")
                                      : QStringLiteral("Schlüssel unverschlüsselt in „credentials“ speichern"),
                             box);
  file_optin->setStyleSheet(QStringLiteral("QCheckBox{color:%1;font-size:18px;background:transparent;}").arg(C_TEXT));
  col->addWidget(file_optin);
  file_key_edit = new QLineEdit(box);
  file_key_edit->setEchoMode(QLineEdit::Password);
  file_key_edit->setAttribute(Qt::WA_InputMethodEnabled, false);
  // Matches the unticked checkbox; the toggled connection below keeps the two in step, but fires
  // only on a change and so does not set the initial state.
  file_key_edit->setEnabled(false);
  file_key_edit->setStyleSheet(QStringLiteral("QLineEdit{background:%1;border:1px solid %2;border-radius:10px;"
                                              "color:%3;font-size:19px;padding:8px 12px;}")
                                   .arg(APP_PANEL, APP_BORDER, C_TEXT));
  col->addWidget(file_key_edit);
  // The constructor adds the button bar last, so count() - 1 is the bar's index, and inserting
  // there pushes the bar down by one.
  root_layout()->insertWidget(root_layout()->count() - 1, box);  // above the button bar
  connect(file_optin, &QCheckBox::toggled, file_key_edit, &QLineEdit::setEnabled);
  // OK hands a typed key on when the box is ticked; without it OK only closes, as before.
  connect(ok_btn, &QPushButton::clicked, this, [this] {
    // The field is read and cleared on every OK, ticked or not. A key typed before the box was
    // unticked again is therefore dropped and not emitted.
    const QString key = file_key_edit->text().trimmed();
    file_key_edit->clear();
    if (file_optin->isChecked() && !key.isEmpty()) emit key_entered_for_file(key);
  });
  // Makes room for the added rows without shrinking a dialog that is already taller: 360 becomes
  // 520, while 600 stays 600.
  resize(width(), std::max(height(), 520));
}

}  // namespace orvel
