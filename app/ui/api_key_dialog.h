#pragma once
// The dialog that asks for the DashScope service key, when none is there or when the service refused
// the one in use. With a desktop keyring it takes the key (masked) and hands it on to be stored there;
// without one it says so and names the environment variable that supplies the key instead. The key is never put into a label, a log or a setting.
#include <QString>

#include "ui/message_dialogs.h"

class QCheckBox;
class QLineEdit;

namespace orvel {

class ApiKeyDialog : public FramelessDialog {
  Q_OBJECT
 public:
  enum class Reason { Missing, Refused };

  // lang "de" or "en" (anything else: German).
  ApiKeyDialog(QWidget* parent, bool keyring_available, const QString& lang, Reason reason = Reason::Missing);

  bool keyring_available() const { return _keyring; }
  Reason reason() const { return _reason; }

  // Texts of the dialog.
  static QString title_text(const QString& lang, Reason reason = Reason::Missing);
  static QString message_text(bool keyring_available, const QString& lang, Reason reason = Reason::Missing);
  static QString save_text(const QString& lang);
  static QString placeholder_text(const QString& lang);

  QLabel* message_lbl = nullptr;
  QLineEdit* key_edit = nullptr;      // with a keyring only
  QPushButton* save_btn = nullptr;    // with a keyring only; enabled while the field holds text
  QPushButton* cancel_btn = nullptr;  // with a keyring only
  QPushButton* ok_btn = nullptr;      // without a keyring only

 signals:
  // The user entered a key and chose to save it (trimmed, not empty).
  void key_entered(const QString& key);
  // Without a keyring: the user opted in to the plain key file and entered a key (trimmed, not empty).
  void key_entered_for_file(const QString& key);

 public:
  // Without a keyring: adds the opt-in to the key file "credentials" (unencrypted, readable by this
  // user only) with a masked field; "OK" then stores the key there when the box is ticked.
  void offer_file_opt_in(const QString& note);
  QCheckBox* file_optin = nullptr;
  QLineEdit* file_key_edit = nullptr;

 protected:
  void _after_first_layout() override;

 private:
  bool _keyring;
  bool _english = false;
  Reason _reason;
};

}  // namespace orvel
