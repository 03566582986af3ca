/*
 * Tunes an avatar's frame ranges, movement and timing in a non-modal window. The spin boxes hold
 * the working values with frames counted from 1, while the host's DevTuning counts from 0. A row's
 * apply button changes one value of the host's current tuning and stores nothing; _apply collects
 * the fields, stores them for the avatar, passes them to the host and closes. Presets and the
 * standards go into the fields through put_record() and take effect when applied or saved. A timer
 * refreshes the live frame line until the dialog closes.
 */
#include "ui/dev_settings_dialog.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>

#include "avatars/avatar_files.h"
#include "avatars/avatar_manage.h"
#include "core/config_store.h"
#include "core/localization.h"

namespace orvel {

namespace {

const QString kRowText = QStringLiteral("color:white;font-size:18px;");
const QString kDescText = QStringLiteral("color:%1;font-size:15px;").arg(C_SUBTEXT);

QPushButton* small_btn(const QString& text, QWidget* parent, const QString& tip = {}) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(_styled_btn());
  if (!tip.isEmpty()) b->setToolTip(tip);
  return b;
}

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color:rgba(255,255,255,0.10);"));
  return line;
}

// One row: label with description, the field, "↺" and the extra buttons.
void add_row(QGridLayout* grid, int row, const QString& label, const QString& desc, int desc_width, QWidget* field,
             const QString& default_text, const std::function<void()>& reset, QPushButton* extra,
             const std::function<void()>& apply_now) {
  // The grid must already belong to a widget: the labels and buttons become its children, and the
  // connections end with it.
  QWidget* parent = grid->parentWidget();
  auto* text = new QLabel(parent);
  text->setTextFormat(Qt::PlainText);
  text->setText(label);
  text->setStyleSheet(kRowText);
  auto* d = new QLabel(parent);
  d->setTextFormat(Qt::PlainText);
  d->setText(desc);
  d->setStyleSheet(kDescText);
  d->setWordWrap(true);
  d->setFixedWidth(desc_width);
  auto* col = new QVBoxLayout;
  col->addWidget(text);
  col->addWidget(d);
  // Each logical row takes two grid rows, content and separator, so row 3 uses 6 and 7.
  grid->addLayout(col, row * 2, 0);
  grid->addWidget(field, row * 2, 1);
  auto* r = small_btn(QStringLiteral("↺"), parent, QStringLiteral("Standard: ") + default_text);
  QObject::connect(r, &QPushButton::clicked, parent, reset);
  grid->addWidget(r, row * 2, 2);
  // The apply button goes into column 4 after an extra button and into column 3 without one. The
  // separator spans columns 0 to 4 in both cases.
  int c = 3;
  if (extra) grid->addWidget(extra, row * 2, c++);
  auto* now = small_btn(QStringLiteral("↗ Übernehmen"), parent, QStringLiteral("Sofort übernehmen ohne zu speichern"));
  QObject::connect(now, &QPushButton::clicked, parent, apply_now);
  grid->addWidget(now, row * 2, c);
  grid->addWidget(separator(parent), row * 2 + 1, 0, 1, 5);
}

// The range also limits values set by code: in a field of 8 to 50, setValue(60) gives 50.
QSpinBox* int_field(int lo, int hi, int step, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setRange(lo, hi);
  s->setSingleStep(step);
  s->setMinimumWidth(120);
  return s;
}

}  // namespace

DevSettingsDialog::DevSettingsDialog(QWidget* parent, DevSettingsHost host)
    : FramelessDialog(parent, QStringLiteral("Entwickler-Einstellungen")), _host(std::move(host)) {
  setModal(false);
  setMinimumSize(1100, 650);
  QString header = QStringLiteral("  ⚙  Entwickler-Einstellungen");
  if (!_host.idle_path.isEmpty()) header += QStringLiteral(" · ") + _avatar_name(_host.idle_path);
  title_bar()->title_lbl->setText(header);
  // The prompts are replaceable functions. No value means cancelled, whereas an empty text means
  // that OK was pressed on an empty field.
  prompts.ask_text = [](QWidget* p, const QString& title, const QString& prompt, const QString& value) -> std::optional<QString> {
    bool ok = false;
    const QString t = QInputDialog::getText(p, title, prompt, QLineEdit::Normal, value, &ok);
    if (!ok) return std::nullopt;
    return t;
  };
  // Both file dialogs return an empty string on cancel, which save_backup and load_backup take as
  // a quiet end.
  prompts.pick_folder = [](QWidget* p) { return QFileDialog::getExistingDirectory(p, QStringLiteral("💾 Backup speichern")); };
  prompts.pick_file = [](QWidget* p) {
    return QFileDialog::getOpenFileName(p, QStringLiteral("📂 Backup laden"), QString(), QStringLiteral("JSON (*.json)"));
  };

  // A snapshot for the first fill of the fields; without a tuning callback they start with
  // DevTuning's defaults. Later changes on the host's side do not reach the fields.
  const DevTuning now = _host.tuning ? _host.tuning() : DevTuning{};
  tabs = new QTabWidget(this);

  // Frames.
  auto* frames_tab = new QWidget(tabs);
  auto* fcol = new QVBoxLayout(frames_tab);
  auto* live = new QHBoxLayout;
  frame_lbl = new QLabel(QStringLiteral("Frame: –"), frames_tab);
  talk_lbl = new QLabel(QStringLiteral("Talk: –"), frames_tab);
  idle_lbl = new QLabel(QStringLiteral("Idle: –"), frames_tab);
  for (QLabel* l : {frame_lbl, talk_lbl, idle_lbl}) {
    l->setStyleSheet(QStringLiteral("color:%1;font-size:18px;").arg(C_ACCENT));
    live->addWidget(l);
  }
  live->addStretch(1);
  fcol->addLayout(live);
  auto* fbox = new QWidget(frames_tab);
  auto* fgrid = new QGridLayout(fbox);
  talk_start = int_field(1, 9999, 1, fbox);
  talk_end = int_field(1, 9999, 1, fbox);
  idle_start = int_field(1, 9999, 1, fbox);
  idle_end = int_field(1, 9999, 1, fbox);
  // One row of the frames tab. reset is the value as shown, counted from 1, and set turns a shown
  // value into the zero-based one: talk end 9999 becomes 9998.
  struct FrameRow {
    const char* label;
    const char* desc;
    QSpinBox* field;
    int reset;
    std::function<void(DevTuning&, int)> set;
  };
  const FrameRow frame_rows[] = {
      {"Talk Start Frame:", "Ab welchem Frame Talk startet.", talk_start, 2, [](DevTuning& t, int v) { t.talk_start = v - 1; }},
      {"Talk End Frame:", "Bis zu welchem Frame Talk läuft.\n9999 = bis zum Ende.", talk_end, 9999,
       [](DevTuning& t, int v) { t.talk_end = v - 1; }},
      {"Idle Start Frame:", "Ab welchem Frame Idle startet.", idle_start, 1, [](DevTuning& t, int v) { t.idle_start = v - 1; }},
      {"Idle End Frame:", "Bis zu welchem Frame Idle läuft.\n9999 = bis zum Ende.", idle_end, 9999,
       [](DevTuning& t, int v) { t.idle_end = v - 1; }},
  };
  int row = 0;
  for (const FrameRow& fr : frame_rows) {
    // The array and the loop variable are gone by the time a button is clicked, so the lambdas
    // take copies of field, def and set.
    QSpinBox* field = fr.field;
    auto* at_frame = small_btn(QStringLiteral("📍 Akt. Frame"), fbox);
    connect(at_frame, &QPushButton::clicked, this, [this, field] {
      // The host counts frames from 0 and the field from 1: at the host's frame 41 this enters 42.
      if (_host.current_frame) field->setValue(_host.current_frame() + 1);
    });
    const int def = fr.reset;
    auto set = fr.set;
    add_row(fgrid, row++, QString::fromUtf8(fr.label), QString::fromUtf8(fr.desc), 280, field, QString::number(def),
            [field, def] { field->setValue(def); }, at_frame, [this, field, set] {
              // Reading the host's tuning first and changing one member leaves the others as they
              // run now, even if their fields were edited. That takes both callbacks, so with one
              // missing the button does nothing.
              if (!_host.tuning || !_host.set_tuning) return;
              DevTuning t = _host.tuning();
              set(t, field->value());
              _host.set_tuning(t);
            });
  }
  // Fills the fields with the shift the other way, 0 to 1. This applies nothing, since the apply
  // buttons and not the value changes are connected to the host.
  talk_start->setValue(now.talk_start + 1);
  talk_end->setValue(now.talk_end + 1);
  idle_start->setValue(now.idle_start + 1);
  idle_end->setValue(now.idle_end + 1);
  fcol->addWidget(fbox);
  fcol->addStretch(1);
  tabs->addTab(frames_tab, QStringLiteral("🎬 Frames"));

  // Movement and timing.
  auto* motion_tab = new QWidget(tabs);
  auto* mgrid = new QGridLayout(motion_tab);
  step = new QDoubleSpinBox(motion_tab);
  step->setRange(0.001, 0.1);
  step->setSingleStep(0.001);
  // QDoubleSpinBox has two decimals by default, too few for steps of 0.001 and the default of
  // 0.005.
  step->setDecimals(3);
  step->setMinimumWidth(120);
  nachlauf = int_field(0, 20, 1, motion_tab);
  delay = int_field(200, 5000, 100, motion_tab);
  timer_ms = int_field(8, 50, 1, motion_tab);
  fade = int_field(0, 60, 1, motion_tab);
  // Builds the slot of an apply button: read the host's tuning, let change set one member, write
  // it back. The returned lambda holds its own copy of change and reads the field at the click,
  // not now.
  auto tuned = [this](std::function<void(DevTuning&)> change) {
    return [this, change] {
      if (!_host.tuning || !_host.set_tuning) return;
      DevTuning t = _host.tuning();
      change(t);
      _host.set_tuning(t);
    };
  };
  add_row(mgrid, 0, QStringLiteral("Step (Geschwindigkeit):"), QStringLiteral("0.001=sehr schnell · 0.005=mittel · 0.010+=langsam"),
          300, step, QStringLiteral("0.005"), [this] { step->setValue(0.005); }, nullptr,
          tuned([this](DevTuning& t) { t.talk_step = step->value(); }));
  add_row(mgrid, 1, QStringLiteral("Nachlauf:"),
          QStringLiteral("Frames die nach Sprechpause noch laufen.\n3=kurz · 6=spürbar · 10+=sehr lang"), 300, nachlauf,
          QStringLiteral("6"), [this] { nachlauf->setValue(6); }, nullptr,
          tuned([this](DevTuning& t) { t.talk_nachlauf_max = nachlauf->value(); }));
  add_row(mgrid, 2, QStringLiteral("Start-Verzögerung (ms):"),
          QStringLiteral("Wie lange die App wartet bevor ORVEL zu sprechen beginnt.\n800ms empfohlen – Video und Sprechen "
                         "starten zusammen.\nZu klein = Sprache vor Video · Zu groß = lange Stille"),
          300, delay, QStringLiteral("800"), [this] { delay->setValue(800); }, nullptr,
          tuned([this](DevTuning& t) { t.greeting_delay = delay->value(); }));
  add_row(mgrid, 3, QStringLiteral("Timer Intervall (ms):"), QStringLiteral("16ms=60FPS flüssig · 20ms=50FPS · 25ms=40FPS Standard"),
          300, timer_ms, QStringLiteral("25"), [this] { timer_ms->setValue(25); }, nullptr,
          tuned([this](DevTuning& t) { t.timer_interval = timer_ms->value(); }));
  // The times in the hint come to 25 ms a step, the default of the timer row: 16 steps x 25 ms =
  // 400 ms.
  add_row(mgrid, 4, QStringLiteral("Fade Steps:"), QStringLiteral("0=kein Übergang · 8=200ms · 16=400ms · 32=800ms"), 300, fade,
          QStringLiteral("16"), [this] { fade->setValue(16); }, nullptr,
          tuned([this](DevTuning& t) { t.fade_steps = fade->value(); }));
  // Five rows fill grid rows 0 to 9, so row 10 is the first free one and takes the spare height. A
  // sixth row would put its content there, and the stretch would have to move to 12.
  mgrid->setRowStretch(10, 1);
  step->setValue(now.talk_step);
  nachlauf->setValue(now.talk_nachlauf_max);
  delay->setValue(now.greeting_delay);
  timer_ms->setValue(now.timer_interval);
  fade->setValue(now.fade_steps);
  tabs->addTab(motion_tab, QStringLiteral("⚙ Bewegung & Timing"));

  // Presets and backup.
  auto* preset_tab = new QWidget(tabs);
  auto* pcol = new QVBoxLayout(preset_tab);
  auto* heading = new QLabel(QStringLiteral("📋 Presets für diesen Avatar"), preset_tab);
  heading->setStyleSheet(QStringLiteral("color:white;font-size:20px;font-weight:bold;"));
  pcol->addWidget(heading);
  auto* prow = new QHBoxLayout;
  preset_combo = new QComboBox(preset_tab);
  preset_combo->setMinimumWidth(300);
  prow->addWidget(preset_combo, 1);
  auto* load_btn = small_btn(QStringLiteral("📂 Laden"), preset_tab,
                             QStringLiteral("Lädt das gewählte Preset in die Einstellungen.\nNoch nicht gespeichert – erst Speichern klicken."));
  auto* psave_btn = small_btn(QStringLiteral("💾 ") + TR(QStringLiteral("btn_save")), preset_tab,
                              QStringLiteral("Speichert die aktuellen Werte als neues Preset\nmit einem Namen deiner Wahl."));
  auto* prename_btn = small_btn(QStringLiteral("✏"), preset_tab, QStringLiteral("Preset umbenennen"));
  auto* pdelete_btn = small_btn(QStringLiteral("🗑"), preset_tab, QStringLiteral("Preset löschen"));
  for (QPushButton* b : {load_btn, psave_btn, prename_btn, pdelete_btn}) prow->addWidget(b);
  pcol->addLayout(prow);
  connect(load_btn, &QPushButton::clicked, this, &DevSettingsDialog::load_preset);
  connect(psave_btn, &QPushButton::clicked, this, &DevSettingsDialog::save_preset);
  connect(prename_btn, &QPushButton::clicked, this, &DevSettingsDialog::rename_preset);
  connect(pdelete_btn, &QPushButton::clicked, this, &DevSettingsDialog::delete_preset);
  pcol->addWidget(separator(preset_tab));
  auto* brow = new QHBoxLayout;
  auto* bsave = small_btn(QStringLiteral("💾 Backup speichern"), preset_tab);
  auto* bload = small_btn(QStringLiteral("📂 Backup laden"), preset_tab);
  brow->addWidget(bsave);
  brow->addWidget(bload);
  brow->addStretch(1);
  pcol->addLayout(brow);
  pcol->addStretch(1);
  connect(bsave, &QPushButton::clicked, this, &DevSettingsDialog::save_backup);
  connect(bload, &QPushButton::clicked, this, &DevSettingsDialog::load_backup);
  tabs->addTab(preset_tab, QStringLiteral("📋 Presets & Backup"));
  reload_presets();

  auto* body = new QWidget(this);
  auto* bcol = new QVBoxLayout(body);
  bcol->setContentsMargins(16, 8, 16, 8);
  bcol->addWidget(tabs, 1);
  root_layout()->addWidget(body, 1);

  QWidget* bar = make_button_bar(this);
  // Relies on make_button_bar giving the bar a QHBoxLayout. The cast is not checked, so a change
  // of the layout type there has to be followed here.
  auto* bl = static_cast<QHBoxLayout*>(bar->layout());
  auto* all_std = small_btn(QStringLiteral("↺ Alle Standards"), bar,
                            QStringLiteral("Setzt alle Werte auf vordefinierte Standards zurück.\nNichts wird gespeichert."));
  bl->insertWidget(0, all_std);  // left of the stretch
  auto* std_code = small_btn(QStringLiteral("↺ Standard Code laden"), bar);
  auto* cur_code = small_btn(QStringLiteral("💾 Aktuellen Code überschreiben"), bar);
  auto* close_btn = small_btn(TR(QStringLiteral("close")), bar);
  save_btn = new QPushButton(QStringLiteral("💾 ") + TR(QStringLiteral("btn_save")), bar);
  save_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  save_btn->setToolTip(QStringLiteral("Speichert alle Werte für diesen Avatar\nund übernimmt sie sofort."));
  for (QPushButton* b : {std_code, cur_code, close_btn, save_btn}) bl->addWidget(b);
  root_layout()->addWidget(bar);
  connect(all_std, &QPushButton::clicked, this, &DevSettingsDialog::reset_all_standards);
  connect(std_code, &QPushButton::clicked, this, &DevSettingsDialog::write_standard_code);
  connect(cur_code, &QPushButton::clicked, this, &DevSettingsDialog::write_current_code);
  connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_btn, &QPushButton::clicked, this, &DevSettingsDialog::_apply);

  live_timer = new QTimer(this);
  // The live line is polled ten times a second.
  live_timer->setInterval(100);
  connect(live_timer, &QTimer::timeout, this, &DevSettingsDialog::refresh_live_line);
  live_timer->start();
}

// Closing the window arrives here, while accept() and reject() go through done(), so both stop the
// timer. Stopping it twice does no harm, and within this class it is started in the constructor
// alone.
void DevSettingsDialog::closeEvent(QCloseEvent* event) {
  live_timer->stop();
  FramelessDialog::closeEvent(event);
}

void DevSettingsDialog::done(int r) {
  live_timer->stop();
  FramelessDialog::done(r);
}

void DevSettingsDialog::refresh_live_line() {
  if (_host.current_frame) frame_lbl->setText(QStringLiteral("Aktueller Frame: %1").arg(_host.current_frame() + 1));
  auto count = [this](const char* mode) {
    // A missing callback and a negative count both show as a dash; 0 is a real count and shows as
    // 0.
    const int n = _host.decoded_frames ? _host.decoded_frames(QString::fromLatin1(mode)) : -1;
    return n < 0 ? QStringLiteral("–") : QString::number(n);
  };
  talk_lbl->setText(QStringLiteral("Talk Frames: ") + count("talk"));
  idle_lbl->setText(QStringLiteral("Idle Frames: ") + count("idle"));
}

// Reads the nine fields as they are shown, with frames still counted from 1; the shift to 0 is
// left to _apply_values and _write_code.
AvatarProfile DevSettingsDialog::field_record() const {
  AvatarProfile p;
  p.talk_start_frame = talk_start->value();
  p.talk_end_frame = talk_end->value();
  p.idle_start_frame = idle_start->value();
  p.idle_end_frame = idle_end->value();
  p.talk_step = step->value();
  p.talk_nachlauf = nachlauf->value();
  p.timer_interval = timer_ms->value();
  p.dev_fade_steps = fade->value();
  p.greeting_delay = delay->value();
  return p;
}

// Counterpart of field_record(). The spin boxes clamp what they get: a greeting_delay of 100
// becomes 200, and the next field_record() returns that 200. The host's tuning stays as it is
// until the values are applied.
void DevSettingsDialog::put_record(const AvatarProfile& p) {
  talk_start->setValue(p.talk_start_frame);
  talk_end->setValue(p.talk_end_frame);
  idle_start->setValue(p.idle_start_frame);
  idle_end->setValue(p.idle_end_frame);
  step->setValue(p.talk_step);
  nachlauf->setValue(p.talk_nachlauf);
  timer_ms->setValue(p.timer_interval);
  fade->setValue(p.dev_fade_steps);
  delay->setValue(p.greeting_delay);
}

void DevSettingsDialog::reset_all_standards() {
  AvatarProfile p;  // frames 1..9999, step 0.005
  // This set is separate from the reset values of the single rows, so changing a default there
  // does not change it here.
  p.talk_nachlauf = 5;
  p.timer_interval = 25;
  p.dev_fade_steps = 16;
  p.greeting_delay = 800;
  put_record(p);
}

// Sends the nine values in one call, with frames shifted to count from 0: start 1 becomes 0 and
// end 9999 becomes 9998.
void DevSettingsDialog::_apply_values(const AvatarProfile& p) {
  if (!_host.set_tuning) return;
  // Starts from DevTuning's defaults and not from the host's values, so a member added to
  // DevTuning has to be set here too, or saving would reset it.
  DevTuning t;
  t.talk_start = p.talk_start_frame - 1;
  t.talk_end = p.talk_end_frame - 1;
  t.idle_start = p.idle_start_frame - 1;
  t.idle_end = p.idle_end_frame - 1;
  t.talk_step = p.talk_step;
  t.talk_nachlauf_max = p.talk_nachlauf;
  t.fade_steps = p.dev_fade_steps;
  t.greeting_delay = p.greeting_delay;
  t.timer_interval = p.timer_interval;
  _host.set_tuning(t);
}

void DevSettingsDialog::_apply() {
  const AvatarProfile p = field_record();
  // Without an avatar nothing is stored, but the values still go to the host below.
  if (!_host.idle_path.isEmpty()) {
    if (!_host.manual_profile_key.isEmpty()) {
      // A manual profile goes to three places: AVATAR_PROFILES, _write_avatar_profile_to_code and
      // the config. The config entry is named after the key, so abc is stored under
      // avatar_profile_abc.
      const QString key = _host.manual_profile_key;
      AVATAR_PROFILES.set(key, p.to_json());
      _write_avatar_profile_to_code(key, p);
      try_update_config([&](Json& cfg) { cfg[(QStringLiteral("avatar_profile_") + key).toStdString()] = Json(p.to_json()); });
    } else {
      _save_avatar_profile(_host.idle_path, p);
    }
  }
  _apply_values(p);
  // Comes last because it closes the dialog; it ends in done(), which stops the live timer.
  accept();
}

void DevSettingsDialog::_write_code(const AvatarProfile& v, const QString& title, const QString& question) {
  if (!prompts.confirm(this, title, question)) return;
  StartupValues sv;
  sv.timer_interval = v.timer_interval;
  // StartupValues counts frames from 0, so a shown 1 is written as 0 and 9999 as 9998.
  sv.talk_start = v.talk_start_frame - 1;
  sv.talk_end = v.talk_end_frame - 1;
  sv.idle_start = v.idle_start_frame - 1;
  sv.idle_end = v.idle_end_frame - 1;
  sv.talk_step = 0.005;
  sv.talk_nachlauf = 5;
  sv.fade_steps = 8;
  sv.greeting_delay = 1000;
  // An empty string means success; otherwise it holds the error text for the message.
  const QString error = write_startup_values(sv);
  if (error.isEmpty()) prompts.info(this, QStringLiteral("Gespeichert"), QStringLiteral("Werte wurden erfolgreich in den Code geschrieben!"));
  else prompts.info(this, QStringLiteral("Fehler"), QStringLiteral("Konnte Code nicht schreiben:\n%1").arg(error));
}

void DevSettingsDialog::write_standard_code() {
  // Apart from the timer interval this record keeps AvatarProfile's own defaults, independent of
  // what the fields show.
  AvatarProfile standard;
  standard.timer_interval = 25;
  _write_code(standard, QStringLiteral("Standard in Code schreiben"), QStringLiteral("Standard-Werte fest in den Code schreiben?"));
}

void DevSettingsDialog::write_current_code() {
  _write_code(field_record(), QStringLiteral("Aktuelle Werte in Code schreiben"),
              QStringLiteral("Aktuelle Einstellungen fest in den Code schreiben?"));
}

// Without select the first entry becomes current, as QComboBox does when an empty box gets an
// item. A name that is not found gives index -1 and so an empty currentText, on which loading,
// renaming and deleting return at once.
void DevSettingsDialog::reload_presets(const QString& select) {
  preset_combo->clear();
  // Without an avatar the box stays empty, which is why rename_preset and delete_preset can do
  // with a check of the name alone.
  if (_host.idle_path.isEmpty()) return;
  for (const auto& [name, record] : _load_presets(_host.idle_path)) preset_combo->addItem(name);
  if (!select.isEmpty()) preset_combo->setCurrentIndex(preset_combo->findText(select));
}

void DevSettingsDialog::load_preset() {
  const QString name = preset_combo->currentText();
  if (name.isEmpty() || _host.idle_path.isEmpty()) return;
  // The config is read again, since the preset may have gone since the box was filled. find()
  // gives end() if the config is not an object. contains() has to come before the [] below, which
  // must not be used with a missing key on a const Json.
  const Json cfg = _load_config();
  auto it = cfg.find(_preset_key(_host.idle_path).toStdString());
  if (it == cfg.end() || !it->is_object() || !it->contains(name.toStdString())) return;
  // Defaults for keys a preset lacks.
  AvatarProfile base;
  // A preset that holds nothing but a step of 0.01 thus loads with talk start 2, Nachlauf 6, fade
  // 8 and delay 800.
  base.talk_start_frame = 2;
  base.talk_nachlauf = 6;
  base.dev_fade_steps = 8;
  base.greeting_delay = 800;
  // Fills just the fields; the user still has to apply or save.
  put_record(base.overlaid(nlohmann::ordered_json((*it)[name.toStdString()])));
}

void DevSettingsDialog::save_preset() {
  if (_host.idle_path.isEmpty() || !prompts.ask_text) return;
  const auto answer = prompts.ask_text(this, TR(QStringLiteral("dlg_preset_save")), TR(QStringLiteral("dlg_preset_name")), QString());
  if (!answer) return;
  const QString name = clean_preset_name(*answer);
  if (name.isEmpty()) return;
  // Takes the fields as they stand, whether applied or not, and then selects the entry by its
  // cleaned name.
  _save_preset(_host.idle_path, name, field_record());
  reload_presets(name);
}

void DevSettingsDialog::rename_preset() {
  const QString old_name = preset_combo->currentText();
  if (old_name.isEmpty() || !prompts.ask_text) return;
  const auto answer = prompts.ask_text(this, TR(QStringLiteral("dlg_preset_rename")),
                                       TR(QStringLiteral("dlg_preset_rename_msg")) + QStringLiteral(" '") + old_name +
                                           QStringLiteral("':"),
                                       old_name);
  if (!answer) return;
  const QString name = clean_preset_name(*answer);
  if (name.isEmpty() || name == old_name) return;
  // Has to be asked before the rename, after which the new name could exist in either case. If it
  // was taken, the box goes back to the old name; otherwise it selects the new one.
  const bool taken = _load_presets(_host.idle_path).count(name) > 0;
  _rename_preset(_host.idle_path, old_name, name);
  reload_presets(taken ? old_name : name);
}

void DevSettingsDialog::delete_preset() {
  const QString name = preset_combo->currentText();
  if (name.isEmpty()) return;
  if (!prompts.confirm(this, TR(QStringLiteral("dlg_delete")),
                       QStringLiteral("Preset '%1' ").arg(name) + TR(QStringLiteral("dlg_preset_delete"))))
    return;
  _delete_preset(_host.idle_path, name);
  // Called without a name, so the first remaining preset becomes current.
  reload_presets();
}

void DevSettingsDialog::save_backup() {
  const QString folder = prompts.pick_folder ? prompts.pick_folder(this) : QString();
  if (folder.isEmpty()) return;
  QString error;
  const QString path = save_defaults_backup(folder, &error);
  // An empty path is the sign of failure, and error then holds the text to show.
  if (path.isEmpty()) prompts.info(this, QStringLiteral("Fehler"), error);
  else prompts.info(this, QStringLiteral("Gespeichert"), QStringLiteral("Backup gespeichert:\n%1").arg(path));
}

void DevSettingsDialog::load_backup() {
  const QString file = prompts.pick_file ? prompts.pick_file(this) : QString();
  if (file.isEmpty()) return;
  // The file is checked before the question, so one that fails the check is not offered for
  // restoring. An empty result means that the check passed.
  const QString bad = check_defaults_backup(file);
  if (!bad.isEmpty()) {
    prompts.info(this, QStringLiteral("Fehler"), QStringLiteral("Backup ungültig:\n%1").arg(bad));
    return;
  }
  if (!prompts.confirm(this, QStringLiteral("📂 Backup laden"), QStringLiteral("Die Standardwerte durch dieses Backup ersetzen?")))
    return;
  // Here too an empty string is success. The fields of this dialog and the host's tuning are not
  // updated from the backup, and the message asks for a restart.
  const QString error = restore_defaults_backup(file);
  if (error.isEmpty()) prompts.info(this, QStringLiteral("Fertig"), QStringLiteral("Backup wurde übernommen.\nBitte die App neu starten."));
  else prompts.info(this, QStringLiteral("Fehler"), error);
}

}  // namespace orvel
