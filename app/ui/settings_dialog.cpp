/*
 * Builds the settings dialog as a sidebar next to a stack of pages and stores the result when Save
 * is pressed. The constructor builds every page at once, so _save can read controls on pages the
 * user never opened. Most values wait for _save, but the key buttons, the language buttons and the
 * profile deletion act at once. Key work runs on detached threads that hold only the shared Link
 * and come back to the GUI thread through it. Functions in _env connect the dialog to the rest of
 * the program; where one is not set, that step is skipped or replaced by a text.
 */
#include "ui/settings_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include <QEventLoop>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "conversation/memory_profile.h"
#include "conversation/prompts.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"

namespace orvel {

namespace {

QString checkbox_style() {
  return QStringLiteral(
             "QCheckBox{color:%1;font-size:22px;font-weight:600;spacing:10px;background:transparent;}"
             "QCheckBox::indicator{width:22px;height:22px;border-radius:6px;border:2px solid %2;"
             "background:rgba(255,255,255,0.06);}"
             "QCheckBox::indicator:checked{background:%2;}")
      .arg(C_TEXT, C_ACCENT);
}

QString radio_style() {
  return QStringLiteral(
             "QRadioButton{color:%1;font-size:21px;font-weight:500;background:rgba(255,255,255,0.05);"
             "border:2px solid %2;border-radius:12px;padding:14px 18px;spacing:12px;}"
             "QRadioButton:checked{background:rgba(0,180,216,0.12);border:2px solid %3;color:white;}"
             "QRadioButton::indicator{width:18px;height:18px;border-radius:9px;border:2px solid %3;}"
             "QRadioButton::indicator:checked{background:%3;}")
      .arg(C_TEXT, C_CARD_BORDER, C_ACCENT);
}

// With font_px 0 the font size and padding are left out, as for the narrow camera index field; 21
// adds "font-size:21px;padding:8px 14px;". The closing brace is appended last so that the optional
// part stays inside the rule.
QString line_edit_style(int font_px = 0) {
  QString s = QStringLiteral("QLineEdit,QPlainTextEdit{background:rgba(255,255,255,0.07);color:white;border-radius:10px;"
                             "border:1px solid %1;")
                  .arg(C_CARD_BORDER);
  if (font_px > 0) s += QStringLiteral("font-size:%1px;padding:8px 14px;").arg(font_px);
  return s + QStringLiteral("}");
}

// The first arg() fills both places of %1 with the border colour, the second fills %2 with the
// font size.
QString combo_style(int font_px) {
  return QStringLiteral(
             "QComboBox{background:rgba(255,255,255,0.07);color:white;border-radius:10px;border:1px solid %1;"
             "padding:8px 14px;font-size:%2px;}"
             "QComboBox::drop-down{border:none;width:28px;}"
             "QComboBox QAbstractItemView{background:#1a1d26;color:white;border:1px solid %1;border-radius:8px;"
             "selection-background-color:rgba(0,180,255,0.20);}")
      .arg(C_CARD_BORDER)
      .arg(font_px);
}

// Plain text is set explicitly because a QLabel otherwise guesses whether its text is markup.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("color:%1;font-size:21px;font-weight:700;letter-spacing:2px;background:transparent;")
                       .arg(C_ACCENT));
  return l;
}

// extra is added to the same selector-free declaration list, so it must consist of complete
// declarations that end in a semicolon.
QLabel* info(const QString& text, QWidget* parent, int px, const QString& extra = QString()) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color:%1;font-size:%2px;background:transparent;%3").arg(C_SUBTEXT).arg(px).arg(extra));
  return l;
}

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:rgba(255,255,255,0.10);border:none;"));
  return line;
}

QCheckBox* checkbox(const QString& text, bool checked, QWidget* parent) {
  auto* cb = new QCheckBox(text, parent);
  cb->setChecked(checked);
  cb->setStyleSheet(checkbox_style());
  return cb;
}

QRadioButton* radio(const QString& text, QWidget* parent) {
  auto* r = new QRadioButton(text, parent);
  r->setStyleSheet(radio_style());
  return r;
}

// The active border is a placeholder text of its own and is filled with the accent colour before
// it goes into %2 of the outer style.
QString lang_button_style(bool active) {
  return QStringLiteral(
             "QPushButton{background:%1;border:%2;color:white;border-radius:12px;padding:12px 24px;font-size:22px;"
             "font-weight:600;}"
             "QPushButton:hover{background:rgba(0,180,255,0.20);}")
      .arg(active ? QStringLiteral("rgba(0,180,255,0.25)") : QStringLiteral("rgba(255,255,255,0.07)"),
           active ? QStringLiteral("2px solid %1").arg(C_ACCENT) : QStringLiteral("1px solid rgba(255,255,255,0.15)"));
}

// Only the inactive form has a hover rule, so the selected entry keeps its look under the mouse.
QString side_style(bool active) {
  if (active) {
    return QStringLiteral(
               "QPushButton{background:rgba(0,180,255,0.18);color:white;border-radius:10px;border:1px solid %1;"
               "padding:12px 14px;font-size:21px;font-weight:700;text-align:left;}")
        .arg(C_ACCENT);
  }
  return QStringLiteral(
      "QPushButton{background:transparent;color:rgba(255,255,255,0.65);border:none;border-radius:10px;"
      "padding:12px 14px;font-size:21px;font-weight:600;text-align:left;}"
      "QPushButton:hover{background:rgba(255,255,255,0.07);color:white;}");
}

}  // namespace

// The workers' way back: calls are dropped once the dialog is gone.
struct SettingsDialog::Link {
  // Guards target, which the GUI thread clears while workers may be posting.
  std::mutex mutex;
  // The dialog while it lives, null after close(). Workers own the Link through a shared_ptr, so
  // it can outlive the dialog.
  QObject* target = nullptr;
  // Test and posting happen under one lock, so the dialog cannot go away between them. The call is
  // queued, so fn never runs while the lock is held. If the dialog is destroyed before a queued
  // call runs, Qt discards that call together with its receiver.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (target) QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  }
  // Waits for a post() in progress; later ones find a null target and do nothing.
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    target = nullptr;
  }
};

SettingsDialog::SettingsDialog(QWidget* parent, SettingsEnv env)
    : FramelessDialog(parent, TR(QStringLiteral("settings_title"))), _env(std::move(env)), _link(std::make_shared<Link>()) {
  // Must be set before the pages are built, because _build_key_page already starts a worker that
  // reports back through the link.
  _link->target = this;
  setWindowTitle(TR(QStringLiteral("dlg_settings")));
  resize(1320, 960);

  auto* row_widget = new QWidget(this);
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* sidebar = new QWidget(row_widget);
  sidebar->setObjectName(QStringLiteral("settingsSidebar"));
  sidebar->setAttribute(Qt::WA_StyledBackground, true);
  sidebar->setFixedWidth(240);
  sidebar->setStyleSheet(
      QStringLiteral("QWidget#settingsSidebar{background:#0d0e14;border-right:1px solid %1;}").arg(C_CARD_BORDER));
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(10, 18, 10, 18);
  side->setSpacing(4);

  _stack = new QStackedWidget(row_widget);
  _stack->setStyleSheet(QStringLiteral("QStackedWidget{background:transparent;}"));

  const bool en = _english();
  // One sidebar entry: the page's identity, its button text and the member function that builds
  // its widget.
  struct Entry {
    SettingsPage page;
    QString text;
    QWidget* (SettingsDialog::*build)();
  };
  // The order here is the order of the sidebar. Tray must stay before Features, because
  // _build_features_page connects to cb_wakeword, which _build_tray_page creates.
  const Entry entries[] = {
      {SettingsPage::Camera, QStringLiteral("📷  ") + (en ? QStringLiteral("Camera") : QStringLiteral("Kamera")),
       &SettingsDialog::_build_camera_page},
      {SettingsPage::Tray, QStringLiteral("🔔  Tray"), &SettingsDialog::_build_tray_page},
      {SettingsPage::Language, QStringLiteral("🌐  ") + (en ? QStringLiteral("Language") : QStringLiteral("Sprache")),
       &SettingsDialog::_build_language_page},
      {SettingsPage::Features, QStringLiteral("🎯  Features"), &SettingsDialog::_build_features_page},
      {SettingsPage::Profile, QStringLiteral("👤  ") + (en ? QStringLiteral("Your profile") : QStringLiteral("Dein Profil")),
       &SettingsDialog::_build_profile_page},
      {SettingsPage::ServiceKey, QStringLiteral("🔑  Dienst-Schlüssel"), &SettingsDialog::_build_key_page},
      {SettingsPage::Manual, QStringLiteral("📖  Kurzanleitung"), &SettingsDialog::_build_manual_page},
  };
  for (const Entry& e : entries) {
    auto* btn = new QPushButton(e.text, sidebar);
    btn->setCursor(Qt::PointingHandCursor);
    btn->setFocusPolicy(Qt::NoFocus);
    btn->setToolTip(e.text.mid(3));  // the whole name where the narrow sidebar cuts it
    // Taken before the push_back below, so the first page gets 0. The same number indexes
    // _side_btns, _pages and _stack, which therefore have to grow together in this loop.
    const int position = int(_pages.size());
    connect(btn, &QPushButton::clicked, this, [this, position] { _switch_page(position); });
    side->addWidget(btn);
    _side_btns << btn;
    _pages.push_back(e.page);
    _stack->addWidget((this->*e.build)());
  }
  side->addStretch(1);
  row->addWidget(sidebar);
  row->addWidget(_stack, 1);
  root_layout()->addWidget(row_widget, 1);

  QWidget* bar = make_button_bar(this, 28);
  cancel_btn = add_bar_button(bar, TR(QStringLiteral("cancel")));
  save_btn = add_bar_button(bar, TR(QStringLiteral("save")), true);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_btn, &QPushButton::clicked, this, &SettingsDialog::_save);
  root_layout()->addWidget(bar);

  // Selects the first page and with it starts the first camera scan. It comes last because
  // _switch_page needs the filled stack and the sidebar buttons.
  _switch_page(0);
}

// Closing the link comes first, so a worker that finishes during or after the destruction finds no
// target.
SettingsDialog::~SettingsDialog() { _link->close(); }

bool SettingsDialog::_english() const { return app_language() == QLatin1String("en"); }

// Gives the position in sidebar and stack, or -1 for a page that was not built.
int SettingsDialog::page_position(SettingsPage page) const {
  for (size_t i = 0; i < _pages.size(); ++i) {
    if (_pages[i] == page) return int(i);
  }
  return -1;
}

// Makes an empty scrolling page and hands its column out through the pointer. The builders get the
// inner widget back with column->parentWidget() and use it as the parent of their controls.
QWidget* SettingsDialog::_scroll_page(QVBoxLayout** column) {
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the inner widget follow the width of the view, which word-wrapped labels need in order to
  // break their lines.
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}") +
                        QString::fromLatin1(THIN_SCROLLBAR_STYLE));
  auto* inner = new QWidget(scroll);
  inner->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(28, 24, 28, 24);
  col->setSpacing(16);
  scroll->setWidget(inner);
  *column = col;
  return scroll;
}

// ---- Pages --------------------------------------------------------------------------------------

QWidget* SettingsDialog::_build_camera_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  const Json cfg = _load_config();
  col->addWidget(heading(QStringLiteral("📷  KAMERA"), in));
  // Kept so that _save can tell whether the user changed the box. A missing entry counts as
  // switched on.
  _cam_initial = cfg_bool(cfg, "camera_enabled", true);
  cb_camera = checkbox(QStringLiteral("Kamera aktivieren  (ORVEL sieht dich)"), _cam_initial, in);
  col->addWidget(cb_camera);
  col->addWidget(info(QStringLiteral("ORVEL nutzt deine Webcam still im Hintergrund.\nKein Foto wird gespeichert – alles "
                                     "bleibt privat."),
                      in, 21));

  auto* combo_row = new QHBoxLayout;
  combo_row->setSpacing(8);
  auto* cam_lbl = new QLabel(QStringLiteral("Kamera:"), in);
  cam_lbl->setStyleSheet(QStringLiteral("color:%1;font-size:22px;font-weight:600;background:transparent;").arg(C_TEXT));
  combo_row->addWidget(cam_lbl);
  _cam_combo = new QComboBox(in);
  _cam_combo->setMinimumHeight(44);
  _cam_combo->setStyleSheet(combo_style(22));
  // The item data holds the camera index that gets stored; -1 stands for the automatic choice.
  _cam_combo->addItem(QStringLiteral("Automatisch"), -1);
  combo_row->addWidget(_cam_combo, 1);
  _cam_search_btn = new QPushButton(QStringLiteral("🔍 Suchen"), in);
  _cam_search_btn->setStyleSheet(_styled_btn());
  _cam_search_btn->setFixedHeight(44);
  connect(_cam_search_btn, &QPushButton::clicked, this, &SettingsDialog::_rescan);
  combo_row->addWidget(_cam_search_btn);
  col->addLayout(combo_row);

  auto* manual_row = new QHBoxLayout;
  manual_row->addWidget(info(QStringLiteral("oder Index manuell:"), in, 21));
  _cam_manual = new QLineEdit(in);
  _cam_manual->setFixedSize(80, 44);
  _cam_manual->setPlaceholderText(QStringLiteral("z.B. 1"));
  _cam_manual->setStyleSheet(line_edit_style());
  // Read as long long so that a stored number too large for int can be recognised before it is
  // narrowed.
  const long long stored_index = cfg_int(cfg, "camera_index", -1);
  // Only a usable index is shown: 2 appears as "2", while -1 (automatic) leaves the field empty
  // with its placeholder.
  if (stored_index >= 0 && stored_index <= std::numeric_limits<int>::max()) {
    _cam_manual->setText(QString::number(stored_index));
  }
  // Brought into the range of int with -1 as the lowest value, so -5 becomes -1. _fill_cameras
  // uses it to preselect an entry and _save to see whether the index changed.
  _stored_camera_index = int(std::clamp<long long>(stored_index, -1, std::numeric_limits<int>::max()));
  manual_row->addWidget(_cam_manual);
  manual_row->addStretch(1);
  col->addLayout(manual_row);

  _cam_status = new QLabel(in);
  _cam_status->setTextFormat(Qt::PlainText);
  _cam_status->setStyleSheet(QStringLiteral("font-size:21px;background:transparent;"));
  col->addWidget(_cam_status);

  col->addWidget(separator(in));
  _cam_preview_btn = new QPushButton(QStringLiteral("📷  Kamera-Vorschau anzeigen"), in);
  // The button is a switch: its toggled signal carries the new state to _toggle_preview.
  _cam_preview_btn->setCheckable(true);
  _cam_preview_btn->setFixedHeight(46);
  _cam_preview_btn->setStyleSheet(_styled_btn());
  connect(_cam_preview_btn, &QPushButton::toggled, this, &SettingsDialog::_toggle_preview);
  col->addWidget(_cam_preview_btn);
  _cam_preview = new QLabel(QStringLiteral("📷  Vorschau"), in);
  _cam_preview->setFixedSize(320, 240);
  _cam_preview->setAlignment(Qt::AlignCenter);
  _cam_preview->setStyleSheet(QStringLiteral("background:rgba(0,0,0,0.4);border-radius:12px;border:1px solid %1;"
                                             "color:%2;font-size:18px;")
                                  .arg(C_CARD_BORDER, C_SUBTEXT));
  _cam_preview->hide();
  col->addWidget(_cam_preview, 0, Qt::AlignHCenter);
  _cam_preview_timer = new QTimer(this);
  // One picture every 40 ms, at most 25 per second. The timer is started only while the preview is
  // switched on.
  _cam_preview_timer->setInterval(40);
  connect(_cam_preview_timer, &QTimer::timeout, this, &SettingsDialog::_preview_tick);

  col->addWidget(separator(in));
  col->addWidget(heading(QStringLiteral("💬  SPONTANE REAKTIONEN"), in));
  col->addWidget(info(QStringLiteral("ORVEL schaut zwischendurch von selbst auf die Kamera und reagiert auf das was sie "
                                     "sieht.\n\n⚡  Immer aktiv – ORVEL reagiert jede Minute\n⏱  Alle 5 Minuten – "
                                     "ausgewogen, empfohlen für normalen Betrieb\n🔇  Deaktiviert – keine spontanen "
                                     "Reaktionen"),
                      in, 19, QStringLiteral("line-height:1.6;")));
  // The three buttons have the same parent and no button group, so Qt itself keeps at most one of
  // them checked.
  _sp_immer = radio(QStringLiteral("⚡  Immer aktiv  –  ORVEL reagiert sobald sie etwas sieht"), in);
  _sp_5min = radio(QStringLiteral("⏱  Alle 5 Minuten  –  Ausgewogen  (empfohlen)"), in);
  _sp_aus = radio(QStringLiteral("🔇  Deaktiviert  –  keine spontanen Reaktionen"), in);
  // A value other than "immer" or "aus" ends up on the five-minute button, so one choice is always
  // set.
  const QString mode = spontan_mode_shown(cfg_str(cfg, "spontan_modus", QStringLiteral("5min")));
  (mode == QLatin1String("immer") ? _sp_immer : mode == QLatin1String("aus") ? _sp_aus : _sp_5min)->setChecked(true);
  col->addWidget(_sp_immer);
  col->addWidget(_sp_5min);
  col->addWidget(_sp_aus);
  col->addStretch(1);
  return page;
}

QWidget* SettingsDialog::_build_tray_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  const Json cfg = _load_config();
  col->addWidget(heading(QStringLiteral("🔔  TRAY & AUTOSTART"), in));
  cb_tray = checkbox(TR(QStringLiteral("tray_cb1")), cfg_bool(cfg, "tray_enabled", false), in);
  cb_autostart = checkbox(TR(QStringLiteral("tray_cb2")), cfg_bool(cfg, "autostart_enabled", false), in);
  // This is the box _save reads for the wake word; the one on the Features page only mirrors it.
  cb_wakeword = checkbox(TR(QStringLiteral("tray_cb3")), cfg_bool(cfg, "wake_word_enabled", false), in);
  col->addWidget(cb_tray);
  col->addWidget(cb_autostart);
  col->addWidget(cb_wakeword);
  col->addStretch(1);
  return page;
}

QWidget* SettingsDialog::_build_language_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  col->addWidget(heading(QStringLiteral("🌐  APP-SPRACHE"), in));
  // The language stored when the page is built. Both click handlers keep a copy of it to put the
  // check state back.
  const QString current = _load_app_lang();
  auto* row = new QHBoxLayout;
  _lang_de = new QPushButton(QStringLiteral("🇩🇪  ") + TR(QStringLiteral("lang_de")), in);
  _lang_en = new QPushButton(QStringLiteral("🇬🇧  ") + TR(QStringLiteral("lang_en")), in);
  // The buttons are checkable only to carry the current state. They are not exclusive, so each
  // handler has to undo the toggle that Qt makes on a click.
  for (QPushButton* b : {_lang_de, _lang_en}) {
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  row->addStretch(1);
  _lang_de->setChecked(current == QLatin1String("de"));
  _lang_en->setChecked(current == QLatin1String("en"));
  _lang_de->setStyleSheet(lang_button_style(_lang_de->isChecked()));
  _lang_en->setStyleSheet(lang_button_style(_lang_en->isChecked()));
  // The buttons show the stored language, whatever a click did to their check state.
  connect(_lang_de, &QPushButton::clicked, this, [this, current] {
    _lang_de->setChecked(current == QLatin1String("de"));
    _set_lang(QStringLiteral("de"));
  });
  connect(_lang_en, &QPushButton::clicked, this, [this, current] {
    _lang_en->setChecked(current == QLatin1String("en"));
    _set_lang(QStringLiteral("en"));
  });
  col->addLayout(row);
  col->addStretch(1);
  return page;
}

QWidget* SettingsDialog::_build_features_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  const Json cfg = _load_config();
  col->addWidget(heading(QStringLiteral("🎯  FEATURES"), in));
  const QString feature_info_extra = QStringLiteral("margin-left:32px;margin-bottom:8px;line-height:1.5;");
  cb_face = checkbox(QStringLiteral("👤  Gesichtserkennung"), cfg_bool(cfg, "feature_face_recognition", true), in);
  col->addWidget(cb_face);
  col->addWidget(info(QStringLiteral("ORVEL merkt sich dein Gesicht und begrüßt dich beim nächsten Mal mit deinem "
                                     "Namen.\nBeim ersten Besuch fragt sie nach deinem Namen und speichert ihn sicher "
                                     "lokal.\nFunktioniert nur bei eingeschalteter Kamera."),
                      in, 19, feature_info_extra));
  // The note is optional in two ways: with no function or an empty text, no label is made and
  // face_models_note_lbl is not set here.
  if (_env.face_models_note) {
    const QString note = _env.face_models_note();
    if (!note.isEmpty()) {
      face_models_note_lbl = info(note, in, 19, feature_info_extra);
      col->addWidget(face_models_note_lbl);
    }
  }
  if (_env.make_delete_faces_button) {
    // The function may return null, and then no row is added. The page's inner widget is passed to
    // it as the parent.
    if (QWidget* button = _env.make_delete_faces_button(in)) {
      auto* row = new QHBoxLayout();
      row->setContentsMargins(32, 0, 0, 8);
      row->addWidget(button);
      row->addStretch(1);
      col->addLayout(row);
    }
  }
  cb_voice = checkbox(QStringLiteral("🎙  Stimmenerkennung"), cfg_bool(cfg, "feature_voice_gender", true), in);
  col->addWidget(cb_voice);
  col->addWidget(info(QStringLiteral("ORVEL erkennt ob du Mann, Frau oder Kind bist – anhand der Stimmfrequenz.\nSie "
                                     "passt automatisch Ton und Ansprache an, ohne dass du etwas tun musst."),
                      in, 19, feature_info_extra));
  // Starts from the same config entry as the box on the Tray page, so the two agree before they
  // are connected below.
  cb_wakeword_feat = checkbox(QStringLiteral("🎤  Wake-Word"), cfg_bool(cfg, "wake_word_enabled", false), in);
  col->addWidget(cb_wakeword_feat);
  col->addWidget(info(QStringLiteral("Sag 'ORVEL' – das Fenster öffnet sich automatisch aus dem Tray.\nORVEL hört "
                                     "passiv zu und reagiert auf deinen Sprachbefehl."),
                      in, 19, feature_info_extra));
  // Gesture control has no visible control; it is always stored off.
  cb_gesture = new QCheckBox(in);
  cb_gesture->setChecked(false);
  cb_gesture->hide();
  col->addStretch(1);
  // The two wake-word boxes mirror each other.
  connect(cb_wakeword_feat, &QCheckBox::toggled, cb_wakeword, &QCheckBox::setChecked);
  // The two connections do not run in circles, because setChecked emits toggled only when the
  // state really changes. One click changes the first box, then the second, whose call back to the
  // first finds nothing to change.
  connect(cb_wakeword, &QCheckBox::toggled, cb_wakeword_feat, &QCheckBox::setChecked);
  return page;
}

QWidget* SettingsDialog::_build_profile_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  const bool en = _english();
  col->addWidget(heading(QStringLiteral("👤  ") + (en ? QStringLiteral("YOUR PROFILE") : QStringLiteral("DEIN PROFIL")), in));
  col->addWidget(info(en ? QStringLiteral("Your profile helps ORVEL get to know you better: she addresses you by name, "
                                          "adapts topics and examples to your interests and remembers things better. "
                                          "All fields are optional, you can fill in just a few and change or delete "
                                          "them at any time.")
                         : QStringLiteral("Dein Profil hilft ORVEL, dich besser einzuschätzen: Sie spricht dich mit "
                                          "deinem Namen an, passt Themen und Beispiele an deine Interessen an und "
                                          "merkt sich Dinge besser. Alle Angaben sind freiwillig, du kannst auch nur "
                                          "einzelne ausfüllen und sie jederzeit ändern oder löschen."),
                      in, 19, QStringLiteral("line-height:1.5;")));
  // Adds a field label in the language of the dialog. It captures by reference and is used only
  // while this builder runs.
  auto label = [&](const QString& de, const QString& english) {
    auto* l = new QLabel(en ? english : de, in);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("color:white;font-size:21px;font-weight:700;margin-top:6px;background:transparent;"));
    col->addWidget(l);
  };
  label(QStringLiteral("Name"), QStringLiteral("Name"));
  _pf_name = new QLineEdit(in);
  _pf_name->setMaxLength(PROFILE_NAME_MAX);
  _pf_name->setStyleSheet(line_edit_style(21));
  col->addWidget(_pf_name);
  label(QStringLiteral("Alter"), QStringLiteral("Age"));
  _pf_age = new QLineEdit(in);
  _pf_age->setMaxLength(PROFILE_AGE_MAX);
  // The pattern also allows an empty field, since the age is optional, and no more than three
  // digits.
  _pf_age->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), _pf_age));
  _pf_age->setStyleSheet(line_edit_style(21));
  col->addWidget(_pf_age);
  label(QStringLiteral("Geschlecht"), QStringLiteral("Gender"));
  // The group makes the buttons exclusive and gives _fill_profile_form a way to lift that rule for
  // a moment.
  _pf_gender_group = new QButtonGroup(this);
  const std::pair<const char*, std::pair<const char*, const char*>> genders[] = {
      {"female", {"Weiblich", "Female"}}, {"male", {"Männlich", "Male"}}, {"diverse", {"Divers / keine Angabe", "Other / not specified"}}};
  for (const auto& g : genders) {
    auto* r = radio(QString::fromUtf8(en ? g.second.second : g.second.first), in);
    _pf_gender_group->addButton(r);
    // Stored under the language-neutral value rather than the label, so a profile saved with the
    // German dialog also fits the English one.
    _pf_gender.insert(QString::fromLatin1(g.first), r);
    col->addWidget(r);
  }
  label(QStringLiteral("Bevorzugte Sprache"), QStringLiteral("Preferred language"));
  _pf_lang = new QComboBox(in);
  _pf_lang->setMinimumHeight(40);
  _pf_lang->setStyleSheet(combo_style(21));
  // Entry 0 carries an empty string as data. _fill_profile_form falls back to it for a missing or
  // unknown language.
  _pf_lang->addItem(en ? QStringLiteral("No preference") : QStringLiteral("Keine Angabe"), QString());
  for (const CodeText& l : PROFILE_LANGS) _pf_lang->addItem(QString::fromUtf8(l.text), QString::fromUtf8(l.code));
  col->addWidget(_pf_lang);
  label(QStringLiteral("Beruf"), QStringLiteral("Occupation"));
  _pf_job = new QLineEdit(in);
  _pf_job->setMaxLength(PROFILE_JOB_MAX);
  _pf_job->setStyleSheet(line_edit_style(21));
  col->addWidget(_pf_job);
  label(QStringLiteral("Hobbys und Interessen"), QStringLiteral("Hobbies and interests"));
  _pf_hobbies = new QPlainTextEdit(in);
  _pf_hobbies->setFixedHeight(130);
  _pf_hobbies->setStyleSheet(line_edit_style(21));
  // QPlainTextEdit has no length limit of its own, so this handler cuts the text after each
  // change, pasted text included.
  connect(_pf_hobbies, &QPlainTextEdit::textChanged, this, [this] {
    QTextCursor c = _pf_hobbies->textCursor();
    // The cursor position goes in with the text, so that a position matching the shortened text
    // comes back.
    const CutText cut = cut_to_limit(_pf_hobbies->toPlainText(), c.position(), PROFILE_HOBBIES_MAX);
    if (!cut.changed) return;
    // setPlainText emits textChanged, which would call this handler again from inside itself.
    const QSignalBlocker block(_pf_hobbies);
    _pf_hobbies->setPlainText(cut.text);
    // setPlainText moves the cursor to the start. Without the restored position, the user would go
    // on typing at the wrong place.
    c = _pf_hobbies->textCursor();
    c.setPosition(cut.cursor);
    _pf_hobbies->setTextCursor(c);
  });
  col->addWidget(_pf_hobbies);

  auto* consent_row = new QHBoxLayout;
  // The box has no text of its own because a QCheckBox cannot wrap its label; the long sentence
  // stands in a separate QLabel beside it.
  _pf_consent = new QCheckBox(in);
  _pf_consent->setStyleSheet(checkbox_style());
  consent_row->addWidget(_pf_consent, 0, Qt::AlignTop);
  auto* consent_text = new QLabel(
      en ? QStringLiteral("I agree that ORVEL stores this information on my device and passes it to the AI service to "
                          "personalize conversations. I can change or delete it at any time.")
         : QStringLiteral("Ich bin einverstanden, dass ORVEL diese Angaben auf meinem Gerät speichert und an den "
                          "KI-Dienst weitergibt, um Gespräche zu personalisieren. Ich kann sie jederzeit ändern oder "
                          "löschen."),
      in);
  consent_text->setWordWrap(true);
  consent_text->setTextFormat(Qt::PlainText);
  consent_text->setStyleSheet(QStringLiteral("color:%1;font-size:19px;background:transparent;").arg(C_TEXT));
  consent_row->addWidget(consent_text, 1);
  col->addLayout(consent_row);

  auto* del_row = new QHBoxLayout;
  _pf_delete_btn = new QPushButton(en ? QStringLiteral("Delete profile") : QStringLiteral("Profil löschen"), in);
  _pf_delete_btn->setStyleSheet(_styled_btn());
  _pf_delete_btn->setCursor(Qt::PointingHandCursor);
  connect(_pf_delete_btn, &QPushButton::clicked, this, &SettingsDialog::_profile_delete);
  del_row->addWidget(_pf_delete_btn);
  del_row->addStretch(1);
  col->addLayout(del_row);
  col->addStretch(1);

  _fill_profile_form(_load_profile());
  // The starting values are read back from the form rather than taken from the stored profile.
  // What the form trims or drops on loading then does not count as a change by the user.
  _pf_initial = _profile_form_values();
  return page;
}

// Sets up its own scroll area instead of using _scroll_page, because it has other margins and a
// smaller spacing.
QWidget* SettingsDialog::_build_manual_page() {
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}") +
                        QString::fromLatin1(THIN_SCROLLBAR_STYLE));
  auto* inner = new QWidget(scroll);
  inner->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(24, 0, 8, 0);
  col->setSpacing(12);
  auto* text = new QLabel(TR(QStringLiteral("info_html")), inner);
  // The text is HTML, so this label is set to rich text. With setOpenExternalLinks, a click on a
  // link opens it outside the dialog.
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  text->setOpenExternalLinks(true);
  text->setStyleSheet(QStringLiteral("color:white;font-size:18px;line-height:1.6;background:transparent;"));
  col->addWidget(text);
  col->addStretch(1);
  scroll->setWidget(inner);
  return scroll;
}

// Puts a profile record into the controls, field by field. An empty object clears the form, which
// is how _profile_delete uses it.
void SettingsDialog::_fill_profile_form(const Json& p) {
  // A missing entry or one that is not a string gives an empty text. Without the type test,
  // get<std::string>() would throw on a number, for example.
  auto text = [&](const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? qstr(it->get<std::string>()).trimmed() : QString();
  };
  _pf_name->setText(text("name"));
  // The stored age as the field allows it: one to three digits, else empty.
  _pf_age->setText(qstr(make_profile_record({}, text("age"), {}, {}, {}, {}, false)["age"].get<std::string>()));
  // An exclusive group refuses to uncheck its selected button. It is lifted here so that the old
  // choice can be cleared even when the new record names no gender.
  _pf_gender_group->setExclusive(false);
  for (QRadioButton* r : _pf_gender) r->setChecked(false);
  _pf_gender_group->setExclusive(true);
  // value() gives null for an empty or unknown gender, and then no button is checked.
  if (QRadioButton* r = _pf_gender.value(text("gender"))) r->setChecked(true);
  const int lang = _pf_lang->findData(text("language"));
  // findData gives 0 for an empty language and -1 for one not in the list; both select entry 0.
  _pf_lang->setCurrentIndex(lang > 0 ? lang : 0);
  _pf_job->setText(text("job"));
  _pf_hobbies->setPlainText(text("hobbies").left(PROFILE_HOBBIES_MAX));
  auto consent = p.find("consent");
  _pf_consent->setChecked(consent != p.end() && json_truthy(*consent));  // as the prompts read it
}

QWidget* SettingsDialog::_build_key_page() {
  QVBoxLayout* col = nullptr;
  QWidget* page = _scroll_page(&col);
  QWidget* in = col->parentWidget();
  col->addWidget(heading(QStringLiteral("🔑  DIENST-SCHLÜSSEL"), in));
  col->addWidget(info(QStringLiteral("ORVEL braucht für Gespräche einen DashScope-Schlüssel. Er wird nie angezeigt "
                                     "und nie in config.json, ein Protokoll oder den Chat geschrieben."),
                      in, 19, QStringLiteral("line-height:1.5;")));
  _key_source = info(QStringLiteral("⏳  Schlüssel wird gesucht..."), in, 20);
  _key_source->setStyleSheet(QStringLiteral("color:%1;font-size:20px;background:transparent;").arg(C_TEXT));
  col->addWidget(_key_source);
  _key_note = info(key_file_note(), in, 19, QStringLiteral("line-height:1.5;"));
  // Hidden until _key_refresh has learned whether a keyring is available; the same goes for the
  // opt-in box below.
  _key_note->hide();
  col->addWidget(_key_note);
  _key_file_optin = checkbox(QStringLiteral("Schlüssel unverschlüsselt in „credentials“ speichern"), false, in);
  _key_file_optin->hide();
  col->addWidget(_key_file_optin);
  _key_edit = new QLineEdit(in);
  // Shows placeholder characters instead of the typed key.
  _key_edit->setEchoMode(QLineEdit::Password);
  _key_edit->setPlaceholderText(QStringLiteral("sk-..."));
  _key_edit->setMinimumHeight(44);
  _key_edit->setStyleSheet(line_edit_style(20));
  col->addWidget(_key_edit);
  auto* row = new QHBoxLayout;
  _key_store_btn = new QPushButton(QStringLiteral("Schlüssel speichern"), in);
  _key_store_btn->setStyleSheet(_styled_btn());
  _key_remove_btn = new QPushButton(QStringLiteral("Schlüssel entfernen"), in);
  _key_remove_btn->setStyleSheet(_styled_btn());
  row->addWidget(_key_store_btn);
  row->addWidget(_key_remove_btn);
  row->addStretch(1);
  col->addLayout(row);
  _key_result = info(QString(), in, 19);
  col->addWidget(_key_result);
  col->addStretch(1);
  // clicked carries a bool, but _key_store takes a callback. The lambda drops the bool and calls
  // it without one.
  connect(_key_store_btn, &QPushButton::clicked, this, [this] { _key_store(); });
  connect(_key_remove_btn, &QPushButton::clicked, this, &SettingsDialog::_key_remove);
  // Comes last because it writes to the source label and locks the two buttons, which must exist
  // by then.
  _key_refresh();
  return page;
}

// Locks both buttons during key work, so a second click cannot start another job next to the
// running one.
void SettingsDialog::_key_set_busy(bool busy) {
  _key_busy = busy;
  _key_store_btn->setEnabled(!busy);
  _key_remove_btn->setEnabled(!busy);
}

// Runs job on a worker thread and then done on the GUI thread. It sets the busy state but does not
// end it: each done handler has to call _key_set_busy(false), or the buttons stay locked. job must
// not touch widgets, as it runs outside the GUI thread.
void SettingsDialog::_key_job(std::function<KeyActionResult()> job, std::function<void(const KeyActionResult&)> done) {
  _key_set_busy(true);
  // The thread is detached, so closing the dialog does not wait for slow key work. It captures the
  // link and not this, since the dialog may be gone when the job ends.
  std::thread([link = _link, job = std::move(job), done = std::move(done)] {
    KeyActionResult r;
    run_guarded("settings key", [&] { r = job(); });
    // Result and handler are copied into the queued call, because the worker's own variables end
    // before it runs.
    link->post([r, done] { done(r); });
  }).detach();
}

// Reads the key state on a worker and then updates label, note, opt-in box and buttons together.
// Without a key_state function it only shows a text and starts nothing.
void SettingsDialog::_key_refresh() {
  if (!_env.key_state) {
    _key_source->setText(QStringLiteral("Schlüsselverwaltung nicht verfügbar."));
    return;
  }
  _key_set_busy(true);
  std::thread([link = _link, state_fn = _env.key_state] {
    KeyPageState st;
    run_guarded("settings key state", [&] { st = state_fn(); });
    link->post([link, st] {
      // Runs on the GUI thread, the thread that also clears target, so the pointer cannot change
      // while this block uses it.
      auto* dlg = static_cast<SettingsDialog*>(link->target);
      if (!dlg) return;
      dlg->_key_state = st;
      dlg->_key_state_known = true;
      dlg->_key_source->setText(key_source_text(st));
      // Note and opt-in box belong to file storage and appear only when there is no keyring.
      dlg->_key_note->setVisible(!st.keyring_available);
      dlg->_key_file_optin->setVisible(!st.keyring_available);
      dlg->_key_set_busy(false);
    });
  }).detach();
}

// Stores the typed key on a worker and reports the outcome to done, if one is given. A refusal is
// found without a worker and is reported before this function returns; _save has to handle both
// ways.
void SettingsDialog::_key_store(std::function<void(const KeyActionResult&)> done) {
  const QString key = _key_edit->text();
  KeyActionResult refused;
  if (!_env.store_key) refused.message = QStringLiteral("Schlüsselverwaltung nicht verfügbar.");
  if (_env.store_key && key.trimmed().isEmpty()) refused.message = QStringLiteral("Kein Schlüssel eingegeben.");
  // A filled message is the sign of a refusal. The missing function and the empty field are the
  // two cases that set it.
  if (!refused.message.isEmpty()) {
    _key_result->setText(refused.message);
    if (done) done(refused);
    return;
  }
  const bool use_file = _key_file_optin->isVisible() && _key_file_optin->isChecked();
  _key_result->setText(QStringLiteral("⏳  Wird gespeichert..."));
  auto store = _env.store_key;
  // The worker part gets copies of function, key and flag, so it needs nothing from the dialog.
  // The second lambda may use this, because it is queued to the dialog itself and is dropped with
  // it.
  _key_job([store, key, use_file] { return store(key, use_file); },
           [this, done](const KeyActionResult& r) {
             _key_result->setText(r.message);
             // Cleared only after success, so a key that was refused can still be corrected. The
             // empty field also keeps _save from storing the same key again.
             if (r.ok) _key_edit->clear();
             _key_set_busy(false);
             // Reads the state again after the change. This locks the buttons once more until the
             // new state has arrived.
             _key_refresh();
             // Called last, when field and label already show the outcome. In _save this call ends
             // the waiting loop.
             if (done) done(r);
           });
}

// Removes the key at once, without waiting for Save. Like storing, it reads the key state again
// afterwards, so the source text follows the change.
void SettingsDialog::_key_remove() {
  if (!_env.remove_key) return;
  _key_result->setText(QStringLiteral("⏳  Wird entfernt..."));
  auto remove = _env.remove_key;
  _key_job([remove] { return remove(); }, [this](const KeyActionResult& r) {
    _key_result->setText(r.message);
    _key_set_busy(false);
    _key_refresh();
  });
}

// ---- Switching pages ----------------------------------------------------------------------------

void SettingsDialog::_style_sidebar() {
  // Restyles all buttons, which also takes the highlight from the one selected before.
  for (int i = 0; i < _side_btns.size(); ++i) _side_btns[i]->setStyleSheet(side_style(i == _side_idx));
}

// An index outside the stack is ignored, so selection, page and highlight stay as they were.
void SettingsDialog::_switch_page(int index) {
  if (index < 0 || index >= _stack->count()) return;
  _side_idx = index;
  _stack->setCurrentIndex(index);
  _style_sidebar();
  // The flag lets only the first showing of the Camera page start a scan by itself; later scans
  // come from the search button.
  if (shown_page() == SettingsPage::Camera && !_cam_scan_state) {
    _cam_scan_state = true;
    // The scan starts from the event loop and not inside this call, which also comes from the
    // constructor. With this as the receiver, it does not start if the dialog is destroyed first.
    QTimer::singleShot(60, this, &SettingsDialog::_rescan);
  }
}

// ---- Camera -------------------------------------------------------------------------------------

void SettingsDialog::_rescan() {
  ++_scans_started;
  _cam_combo->clear();
  _cam_combo->addItem(QStringLiteral("Automatisch"), -1);
  _cam_status->setText(QString::fromUtf8(SCAN_RUNNING_TEXT));
  _cam_status->setStyleSheet(QStringLiteral("color:%1;font-size:21px;background:transparent;").arg(C_SUBTEXT));
  // Stays disabled until _fill_cameras runs, so the button cannot start a second scan during the
  // first.
  _cam_search_btn->setEnabled(false);
  // Without a scan function, an empty list takes the normal way, which sets the status text and
  // enables the button again.
  if (!_env.scan_cameras) {
    _fill_cameras({});
    return;
  }
  // The callback changes widgets, so it has to be called on the GUI thread.
  _env.scan_cameras(this, [this](const SettingsEnv::CameraList& cameras) { _fill_cameras(cameras); });
}

// Replaces the list with the scan result and ends the running state that _rescan has set.
void SettingsDialog::_fill_cameras(const SettingsEnv::CameraList& cameras) {
  _cam_combo->clear();
  _cam_combo->addItem(QStringLiteral("Automatisch"), -1);
  for (const SettingsCamera& c : cameras) _cam_combo->addItem(camera_entry_text(c), c.index);
  // Searches by camera index, not by position. With cameras 0 and 3 found and 3 stored, the list
  // is automatic, 0, 3 and the result is position 2. A stored camera that was not found gives -1,
  // and the list stays on automatic.
  const int pos = _cam_combo->findData(_stored_camera_index.value_or(-1));
  if (pos >= 0) _cam_combo->setCurrentIndex(pos);
  const int n = int(cameras.size());
  _cam_status->setText(scan_status_text(n));
  _cam_status->setStyleSheet(QStringLiteral("color:%1;font-size:21px;background:transparent;").arg(scan_status_color(n)));
  _cam_search_btn->setEnabled(true);
}

// Starts or stops the picture timer together with the preview label.
void SettingsDialog::_toggle_preview(bool on) {
  if (on) {
    _cam_preview_btn->setText(QStringLiteral("⏹  Vorschau beenden"));
    _cam_preview->show();
    _cam_preview_timer->start();
  } else {
    _cam_preview_btn->setText(QStringLiteral("📷  Kamera-Vorschau anzeigen"));
    // Stopped before the label is reset, so no further tick puts a picture back.
    _cam_preview_timer->stop();
    _cam_preview->hide();
    // The last frame is replaced by the text, so the next preview does not open with an old
    // picture.
    _cam_preview->setPixmap(QPixmap());
    _cam_preview->setText(QStringLiteral("📷  Vorschau"));
  }
}

void SettingsDialog::_preview_tick() {
  if (!_env.grab_camera_b64) return;
  const std::optional<QString> b64 = _env.grab_camera_b64();
  // No picture, an empty one or one that cannot be decoded leaves the last frame in place until
  // the next tick.
  if (!b64 || b64->isEmpty()) return;
  const QImage img = QImage::fromData(QByteArray::fromBase64(b64->toLatin1()), "JPEG");
  if (img.isNull()) return;
  // The whole picture is fitted into the label: 1280 x 720 becomes 320 x 180, while 640 x 480
  // fills it.
  _cam_preview->setPixmap(QPixmap::fromImage(img.scaled(320, 240, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// ---- Profile ------------------------------------------------------------------------------------

Json SettingsDialog::_profile_form_values() const {
  // Stays empty when no button is checked, which is how "not chosen" goes into the record.
  QString gender;
  for (auto it = _pf_gender.cbegin(); it != _pf_gender.cend(); ++it) {
    if (it.value()->isChecked()) gender = it.key();
  }
  return make_profile_record(_pf_name->text(), _pf_age->text(), gender, _pf_lang->currentData().toString(),
                             _pf_job->text(), _pf_hobbies->toPlainText(), _pf_consent->isChecked());
}

// Both sides come from make_profile_record or from a record saved by _profile_save, so the
// comparison sees values in the same form.
bool SettingsDialog::_profile_dirty() const { return _profile_form_values() != _pf_initial; }

// Returns true only when the profile was stored. On false the user has already seen a message, and
// _save stops with the dialog open.
bool SettingsDialog::_profile_save() {
  const bool en = _english();
  const Json record = _profile_form_values();
  // Checked before anything is written, so a refused record leaves the stored profile as it was.
  if (!profile_may_be_saved(record)) {
    _orvel_info(this, en ? QStringLiteral("Profile") : QStringLiteral("Profil"),
                en ? QStringLiteral("Please tick the consent box to save.")
                   : QStringLiteral("Bitte das Einverständnis ankreuzen, um zu speichern."));
    return false;
  }
  QString error;
  if (!store_profile_checked(record, &error)) {
    _orvel_warning(this, en ? QStringLiteral("Profile") : QStringLiteral("Profil"),
                   (en ? QStringLiteral("The profile could not be saved:\n") : QStringLiteral("Das Profil konnte nicht "
                                                                                           "gespeichert werden:\n")) +
                       error);
    return false;
  }
  // The saved record becomes the new starting point. If a later step of _save fails and the dialog
  // stays open, the profile no longer counts as changed.
  _pf_initial = record;
  return true;
}

// Clears the stored profile at once; Cancel does not bring it back. The emptied form becomes the
// new starting point, so _profile_dirty reports no change afterwards.
void SettingsDialog::_profile_delete() {
  const bool en = _english();
  _clear_profile();
  _fill_profile_form(Json::object());
  _pf_initial = _profile_form_values();
  _orvel_info(this, en ? QStringLiteral("Profile") : QStringLiteral("Profil"),
              en ? QStringLiteral("Profile deleted") : QStringLiteral("Profil gelöscht"));
}

// ---- Language -----------------------------------------------------------------------------------

void SettingsDialog::_set_lang(const QString& lang) {
  // Read before saving, because the message below is still shown in the language used so far.
  const QString previous = _load_app_lang();
  // A click on the language already in use needs neither saving nor a restart.
  if (lang == previous) return;
  try {
    _save_app_lang(lang);
  } catch (const std::exception& e) {
    _orvel_warning(this, QStringLiteral("Sprache / Language"),
                   QStringLiteral("Die Sprache konnte nicht gespeichert werden.\n") + QString::fromUtf8(e.what()));
    return;
  }
  // Switched only after the language was stored, so a failed save leaves the running program in
  // the old one.
  set_app_language(lang);
  _orvel_info(this, QStringLiteral("Sprache / Language"),
              previous == QLatin1String("de") ? QStringLiteral("Die Sprache wurde geändert.\nORVEL wird jetzt neu gestartet.")
                                              : QStringLiteral("Language changed.\nORVEL will now restart."));
  // This text is shown when there is no restart function or when the function fails without
  // setting its own.
  QString error = QStringLiteral("kein Neustart möglich");
  if (_env.restart && _env.restart(&error)) return;  // a successful restart does not come back
  console(QStringLiteral("⚠️ Neustart fehlgeschlagen: ") + error);
  _orvel_warning(this, QStringLiteral("Sprache / Language"),
                 (lang == QLatin1String("de") ? QStringLiteral("ORVEL konnte nicht neu gestartet werden. Die neue Sprache "
                                                               "gilt ab dem nächsten Start.\n")
                                              : QStringLiteral("ORVEL could not restart. The new language applies from "
                                                               "the next start.\n")) +
                     error);
}

// ---- Save ---------------------------------------------------------------------------------------

void SettingsDialog::_save() {
  // Read once at the start. The page decides whether an unchanged profile is saved, goes into the
  // camera decision and selects the closing message.
  const SettingsPage page = shown_page();
  // 0. A typed service key is stored first; a refusal keeps the dialog open.
  if (_key_edit && !_key_edit->text().trimmed().isEmpty()) {
    // The key is stored on a worker. This local loop keeps the window painting while _save waits
    // for the result.
    QEventLoop wait;
    // Empty until the callback has run, which separates "no answer yet" from a refusal.
    std::optional<KeyActionResult> result;
    // The callback refers to local variables of this function. If the loop ends some other way and
    // _save returns first, the shared flag tells a late callback not to touch them.
    const std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    _key_store([&result, &wait, alive](const KeyActionResult& r) {
      if (!*alive) return;
      result = r;
      wait.quit();
    });
    // A refusal fills result before _key_store returns. Its quit() came before exec() and has no
    // effect on it, so starting the loop then would wait for an answer that has already come.
    if (!result) wait.exec();
    *alive = false;
    if (!result || !result->ok) {
      _orvel_warning(this, QStringLiteral("Dienst-Schlüssel"),
                     result ? result->message : QStringLiteral("Der Schlüssel wurde nicht gespeichert."));
      return;
    }
  }
  // 1. Profile.
  if (page == SettingsPage::Profile || _profile_dirty()) {
    // On the Profile page this runs even when nothing was changed; from other pages, only for a
    // changed form. A failure stops here, before any of the settings below are stored.
    if (!_profile_save()) return;
  }
  // 2.-7. The values, stored in one go.
  SettingsValues v;
  v.tray_enabled = cb_tray->isChecked();
  v.autostart_enabled = cb_autostart->isChecked();
  v.wake_word_enabled = cb_wakeword->isChecked();
  // The decision gets two facts: whether the box differs from its state at opening, and which page
  // Save was pressed on.
  v.store_camera = camera_is_saved(cb_camera->isChecked() != _cam_initial, page);
  v.camera_enabled = cb_camera->isChecked();
  std::optional<int> combo;
  // Without a current entry that carries data, combo stays empty, which is different from -1 for
  // the automatic choice.
  if (_cam_combo->count() > 0 && _cam_combo->currentData().isValid()) combo = _cam_combo->currentData().toInt();
  // The manual field and the list entry both go in, and a single index comes out for storing and
  // for apply_camera.
  v.camera_index = chosen_camera_index(_cam_manual->text(), combo);
  v.face_recognition = cb_face->isChecked();
  v.voice_gender = cb_voice->isChecked();
  // When neither of the two buttons is checked, the five-minute mode is stored, the same fallback
  // as when the page is built.
  v.spontan_modus = _sp_immer->isChecked() ? QStringLiteral("immer")
                                           : _sp_aus->isChecked() ? QStringLiteral("aus") : QStringLiteral("5min");
  try {
    // Storing comes before the hooks below, so the running program is changed only after the
    // values were written without an exception.
    store_settings(v);
  } catch (const std::exception& e) {
    _orvel_warning(this, QStringLiteral("Fehler"),
                   QStringLiteral("Die Einstellungen konnten nicht gespeichert werden:\n") + QString::fromUtf8(e.what()));
    return;
  }
  const SettingsHooks& h = _env.hooks;
  if (h.set_autostart) {
    QString error;
    // A refusal ends the function with the dialog open. The values are already stored by then, but
    // the camera, tray and feature steps below do not run.
    if (!h.set_autostart(v.autostart_enabled, &error)) {
      _orvel_warning(this, QStringLiteral("Fehler"),
                     QStringLiteral("Der Autostart-Eintrag konnte nicht geändert werden:\n") + error);
      return;
    }
  } else {
    console(QStringLiteral("ℹ️ Autostart gespeichert; der Autostart-Eintrag folgt, sobald ORVEL ihn schreiben kann"));
  }
  // The camera is switched like the Kamera tab does it.
  if (v.store_camera && _env.apply_camera) {
    // The last argument says whether the index differs from the stored one: with -1 stored and 2
    // chosen it is true.
    _env.apply_camera(v.camera_enabled, v.camera_index, v.camera_index != _stored_camera_index.value_or(-1));
  }
  // Tray icon and wake word.
  if (h.has_tray_manager && h.has_tray_manager()) {
    // A missing tray_icon_exists function counts as "no icon".
    const bool icon = h.tray_icon_exists && h.tray_icon_exists();
    // The icon is created only when there is none and dropped only when there is one, so saving
    // the same choice again changes nothing.
    if (v.tray_enabled && !icon && h.setup_tray) h.setup_tray();
    if (!v.tray_enabled && icon && h.drop_tray_icon) h.drop_tray_icon();
    if (!v.wake_word_enabled && h.stop_wake_word) h.stop_wake_word();
  } else {
    console(QStringLiteral("ℹ️ Tray und Wake-Word gespeichert; sie wirken, sobald ORVEL einen Tray hat"));
  }
  if (_env.apply_features) _env.apply_features(v.face_recognition, v.voice_gender);
  // Set before accept(), so the message is ready when the modal call returns to its caller.
  _saved_text = saved_message(page);
  accept();
}

}  // namespace orvel
