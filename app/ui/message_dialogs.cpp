/*
 * Builds frameless modal dialogs with their own title bar and button bar, and offers blocking
 * functions for messages and yes/no questions on top of them. Construction only assembles the
 * contents; a zero timer finishes the job once the event loop runs, which for these functions
 * happens inside exec(). At that point a message dialog first grows to fit its text and then the
 * rounded window mask is applied, and from there on each resize renews the mask. Buttons close the
 * dialog through accept or reject, and that result becomes the answer.
 */
#include "ui/message_dialogs.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>

#include "core/localization.h"

namespace orvel {

// With accent set, bg and border are ignored in favour of the shared accent gradient and edge.
QString _styled_btn(const QString&, const QString& bg, const QString& border, bool accent) {
  const QString background =
      accent ? QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 %1,stop:1 %2)").arg(C_ACCENT_DEEP, C_ACCENT)
             : bg;
  const QString edge = accent ? QString(C_ACCENT) : border;
  return QStringLiteral(
             "QPushButton{background:%1;border:1px solid %2;color:white;font-size:20px;font-weight:800;"
             "border-radius:14px;padding:10px 16px;}"
             "QPushButton:hover{opacity:0.9;}"
             "QPushButton:pressed{border:2px solid white;}")
      .arg(background, edge);
}

// ---- FramelessDialog ---------------------------------------------------------------------------

FramelessDialog::FramelessDialog(QWidget* parent, const QString& title) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground, true);
  setModal(true);
  setWindowTitle(title);
  setStyleSheet(QString(DIALOG_STYLE));
  _root = new QVBoxLayout(this);
  _root->setContentsMargins(0, 0, 0, 0);
  _root->setSpacing(0);
  _title_bar = new DialogTitleBar(this, title);
  _root->addWidget(_title_bar);
  // Deferred so that the derived constructor has added its contents before anything is measured.
  // With this as context, the call is dropped if the dialog is destroyed first.
  QTimer::singleShot(0, this, [this] { _after_first_layout(); });
}

void FramelessDialog::center_over_parent() { _position_dialog_center(this, parentWidget()); }

QWidget* FramelessDialog::make_button_bar(QWidget* parent, int side_margin) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("dialogButtonBar"));
  bar->setAttribute(Qt::WA_StyledBackground, true);
  // The selector names the bar itself, so its background and top border do not spread to the
  // buttons inside.
  bar->setStyleSheet(QStringLiteral("QWidget#dialogButtonBar{background:%1;border-top:1px solid %2;}")
                         .arg(C_CARD_TOP, C_CARD_BORDER));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(side_margin, 12, side_margin, 12);
  // The leading stretch takes the free width and pushes the buttons to the right, in the order
  // they are added.
  row->addStretch(1);
  return bar;
}

// Needs a bar that already has a layout, as make_button_bar returns it.
QPushButton* FramelessDialog::add_bar_button(QWidget* bar, const QString& text, bool accent) {
  auto* btn = new QPushButton(text, bar);
  btn->setStyleSheet(_styled_btn(text, QString(APP_PANEL), QString(APP_BORDER), accent));
  bar->layout()->addWidget(btn);
  return btn;
}

QPushButton* FramelessDialog::add_ok_button(QWidget* bar) {
  QPushButton* btn = add_bar_button(bar, QStringLiteral("OK"), true);
  btn->setFixedWidth(120);
  connect(btn, &QPushButton::clicked, this, &QDialog::accept);
  return btn;
}

int FramelessDialog::needed_height() const {
  QLayout* l = layout();
  if (!l) return sizeHint().height();
  // Pending layout changes are settled first, so the height is not taken from outdated hints.
  l->activate();
  // Wrapped text needs more height the narrower the dialog is, so the current width decides.
  if (l->hasHeightForWidth()) return l->totalHeightForWidth(width());
  return l->totalSizeHint().height();
}

void FramelessDialog::_after_first_layout() {
  _apply_rounded_window_mask(this);
  // Until this is set, resizeEvent leaves the mask alone, so sizes set during construction and
  // growth cost no masking.
  _masked = true;
}

void FramelessDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Once masked, the mask follows the size so that a grown dialog is never cut.
  if (_masked) _apply_rounded_window_mask(this);
}

// ---- MessageDialog -----------------------------------------------------------------------------

MessageDialog::MessageDialog(QWidget* parent, const QString& title, const QString& message, Kind kind)
    : FramelessDialog(parent, title), _kind(kind) {
  const bool confirm = kind == Kind::Confirm;
  message_lbl = new QLabel(message, this);
  message_lbl->setWordWrap(true);
  message_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:20px;padding:%2;background:transparent;")
                                 .arg(C_TEXT, confirm ? QStringLiteral("28px 32px 16px 32px")
                                                      : QStringLiteral("24px 24px 16px 24px")));
  // The stretch gives spare height to the text and keeps the button bar at the bottom.
  root_layout()->addWidget(message_lbl, 1);

  QWidget* bar = make_button_bar(this);
  if (confirm) {
    cancel_btn = add_bar_button(bar, TR(QStringLiteral("cancel")));
    yes_btn = add_bar_button(bar, QStringLiteral("✔ Ja"), true);
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(yes_btn, &QPushButton::clicked, this, &QDialog::accept);
    resize(680, 320);
    setMinimumSize(620, 320);
  } else {
    ok_btn = add_ok_button(bar);
    resize(480, 300);
  }
  root_layout()->addWidget(bar);
}

void MessageDialog::_after_first_layout() {
  // A long message grows the dialog instead of being cut.
  const int need = needed_height();
  // Only grows, at the width the height was measured for: a need of 420 turns 480 x 300 into 480 x
  // 420, a need of 200 changes nothing. This comes before the base step so the first mask fits the
  // final size.
  if (need > height()) resize(width(), need);
  FramelessDialog::_after_first_layout();
}

// ---- Functions ---------------------------------------------------------------------------------

namespace {
// Blocks the caller in a nested event loop until the dialog closes; events for other objects are
// still handled meanwhile.
int run_message(QWidget* parent, const QString& title, const QString& message, MessageDialog::Kind kind) {
  MessageDialog dlg(parent, title, message, kind);
  dlg.center_over_parent();
  return dlg.exec();
}
}  // namespace

void _orvel_info(QWidget* parent, const QString& title, const QString& message) {
  run_message(parent, title, message, MessageDialog::Kind::Info);
}

// Uses the Info kind as well, so only the title and text tell the user it is a warning.
void _orvel_warning(QWidget* parent, const QString& title, const QString& message) {
  run_message(parent, title, message, MessageDialog::Kind::Info);
}

bool _orvel_confirm(QWidget* parent, const QString& title, const QString& message) {
  // Anything other than the yes button's accept, such as Escape, counts as no.
  return run_message(parent, title, message, MessageDialog::Kind::Confirm) == QDialog::Accepted;
}

}  // namespace orvel
