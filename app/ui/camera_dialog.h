#pragma once
// The camera permission question of the first start: a small frameless dialog with the program's
// dialog title bar, a short explanation and the two answers.
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/message_dialogs.h"

namespace orvel {

inline constexpr char CAMERA_DIALOG_WINDOW_TITLE[] = "ORVEL – Kamera";
inline constexpr char CAMERA_DIALOG_TITLE[] = "📷  Kamera aktivieren?";
inline constexpr char CAMERA_DIALOG_TEXT[] =
    "Damit ORVEL dich erkennen, auf deine Mimik reagieren und dich persönlich ansprechen kann.\n\n"
    "Kein Foto wird gespeichert – alles bleibt privat.";
inline constexpr char CAMERA_DIALOG_NO[] = "Nein, ohne Kamera";
inline constexpr char CAMERA_DIALOG_YES[] = "📷  Ja, aktivieren";
inline constexpr int CAMERA_DIALOG_WIDTH = 520;
inline constexpr int CAMERA_DIALOG_HEIGHT = 300;

// Style of both answer buttons: the accent gradient, brighter while hovered.
QString camera_dialog_button_style();

// Accepted = yes; "Nein, ohne Kamera", the title bar's × and Escape reject it.
class CameraConsentDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit CameraConsentDialog(QWidget* parent = nullptr);

  QLabel* body_lbl = nullptr;
  QWidget* button_bar = nullptr;  // object name camBtnBar
  QPushButton* no_btn = nullptr;
  QPushButton* yes_btn = nullptr;
};

// Shows the dialog modally, centred on the parent; true when the user agrees.
bool ask_camera_consent(QWidget* parent);

}  // namespace orvel
