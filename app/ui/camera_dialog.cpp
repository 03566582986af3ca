/*
 * Asks a yes-or-no question in a modal dialog and turns the answer into a bool. The constructor
 * stacks a wrapped text above a bar with two equally styled buttons and wires them to reject and
 * accept; ask_camera_consent runs the dialog and compares its result. The answer is only returned:
 * nothing here stores it or opens a camera.
 */
#include "ui/camera_dialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/look.h"

namespace orvel {

namespace {
// The hover end points of the answer buttons' gradient (the resting gradient is the accent one).
constexpr char CAMERA_BUTTON_HOVER_TOP[] = "#0060cc";
constexpr char CAMERA_BUTTON_HOVER_BOTTOM[] = "#00d4ff";
}  // namespace

// %2 appears twice, as the gradient's end and as the border colour, so changing C_ACCENT moves
// both.
QString camera_dialog_button_style() {
  return QStringLiteral(
             "QPushButton{background:qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 %1,stop:1 %2);"
             "color:white;font-weight:800;font-size:20px;border-radius:14px;padding:10px 20px;"
             "border:1px solid %2;}"
             "QPushButton:hover{background:qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 %3,stop:1 %4);}")
      .arg(C_ACCENT_DEEP, C_ACCENT, CAMERA_BUTTON_HOVER_TOP, CAMERA_BUTTON_HOVER_BOTTOM);
}

CameraConsentDialog::CameraConsentDialog(QWidget* parent)
    : FramelessDialog(parent, QString::fromUtf8(CAMERA_DIALOG_TITLE)) {
  setWindowTitle(QString::fromUtf8(CAMERA_DIALOG_WINDOW_TITLE));
  setObjectName(QStringLiteral("cameraConsentDialog"));

  auto* body = new QWidget(this);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(32, 24, 32, 16);
  body_lbl = new QLabel(QString::fromUtf8(CAMERA_DIALOG_TEXT), body);
  body_lbl->setWordWrap(true);
  body_lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  body_lbl->setStyleSheet(QStringLiteral("font-size:20px;background:transparent;"));
  // Stretch 1 gives spare height to the text, so the button bar stays at the bottom.
  body_layout->addWidget(body_lbl, 1);
  root_layout()->addWidget(body, 1);

  button_bar = new QWidget(this);
  button_bar->setObjectName(QStringLiteral("camBtnBar"));
  button_bar->setAttribute(Qt::WA_StyledBackground, true);
  // The id selector limits the top line to the bar; a bare QWidget rule would also reach the
  // buttons inside it.
  button_bar->setStyleSheet(QStringLiteral("QWidget#camBtnBar{background:transparent;border-top:1px solid %1;}")
                                .arg(C_CARD_BORDER));
  auto* row = new QHBoxLayout(button_bar);
  row->setContentsMargins(24, 12, 24, 12);
  row->addStretch(1);
  const QString style = camera_dialog_button_style();
  no_btn = new QPushButton(QString::fromUtf8(CAMERA_DIALOG_NO), button_bar);
  no_btn->setObjectName(QStringLiteral("camNoBtn"));
  no_btn->setStyleSheet(style);
  no_btn->setCursor(Qt::PointingHandCursor);
  yes_btn = new QPushButton(QString::fromUtf8(CAMERA_DIALOG_YES), button_bar);
  yes_btn->setObjectName(QStringLiteral("camYesBtn"));
  yes_btn->setStyleSheet(style);
  yes_btn->setCursor(Qt::PointingHandCursor);
  row->addWidget(no_btn);
  row->addWidget(yes_btn);
  root_layout()->addWidget(button_bar);

  connect(no_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(yes_btn, &QPushButton::clicked, this, &QDialog::accept);

  resize(CAMERA_DIALOG_WIDTH, CAMERA_DIALOG_HEIGHT);
}

// The dialog lives on the stack, so its child widgets go with it on return. Any result other than
// Accepted counts as no.
bool ask_camera_consent(QWidget* parent) {
  CameraConsentDialog dlg(parent);
  dlg.center_over_parent();
  return dlg.exec() == QDialog::Accepted;
}

}  // namespace orvel
