/*
 * Lists the voices of one gender at a time from QWEN_VOICES, stores a clicked voice in the
 * configuration and plays samples on request. The window's own state is touched on the GUI thread
 * alone; _toggle_preview starts a detached thread that gets copies of what it needs and shares a
 * cancel flag with the window. The thread posts its outcome back through the application object,
 * and _preview_ended compares the flag's address to tell whether that outcome still belongs to the
 * running preview. _preview_voice and _preview_cancel are set and cleared as a pair, and the rows
 * are restyled whenever _preview_voice changes.
 */
#include "ui/voice_picker_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <thread>

#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "speech/mixer_stream.h"
#include "speech/voice_preview.h"
#include "voices/voice_catalogue.h"

namespace orvel {

namespace {

// Raised on the GUI thread and lowered on the preview threads, hence atomic. It belongs to the
// process, so previews of several windows are counted together.
std::atomic<int> g_previews{0};

// A row carries its data twice: a map with backend and voice, read for the selection, and the
// plain name that row_of searches for.
constexpr int ROLE_DATA = Qt::UserRole;
constexpr int ROLE_NAME = Qt::UserRole + 1;

QString tab_style(bool active) {
  return QStringLiteral("QPushButton{background:%1;color:white;font-size:18px;border:none;border-radius:8px;"
                        "padding:0 16px;}")
      .arg(active ? QStringLiteral("#3B82F6") : QStringLiteral("#2A2D3A"));
}

QString listen_style(bool active) {
  return QStringLiteral("QPushButton{background:%1;color:white;font-size:16px;border:none;border-radius:6px;}")
      .arg(active ? QStringLiteral("#22C55E") : QStringLiteral("#3B82F6"));
}

// The fallback name lets _populate mark a row, and _on_voice_clicked report an old voice, before
// any choice has been stored.
QString configured_voice() { return cfg_str(_load_config(), "qwen_realtime_voice", QStringLiteral("Jennifer")); }

}  // namespace

int VoicePickerDialog::running_previews() { return g_previews.load(); }

VoicePickerDialog::VoicePickerDialog(QWidget* parent, const QString& current_backend, const QString& current_voice,
                                     const QStringList& /*voices*/, Hooks hooks)
    : FramelessDialog(parent, TR(QStringLiteral("dlg_voice"))),
      _initial_backend(current_backend.trimmed().isEmpty() ? QStringLiteral("edge") : current_backend.trimmed().toLower()),
      _initial_voice(current_voice),
      _hooks(std::move(hooks)) {
  setWindowTitle(QStringLiteral("Stimmen"));
  // Qt::Window gives the dialog a window of its own although it has a parent, which still owns it.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setModal(false);
  resize(1050, 900);
  setFixedWidth(1050);

  // Read without a fallback name, unlike configured_voice(): an empty value must stay recognisable
  // here, as it opens the female tab without a gender lookup.
  const QString configured = cfg_str(_load_config(), "qwen_realtime_voice");
  _tab = configured.isEmpty() || qwen_voice_gender(configured) == VoiceGender::female ? QStringLiteral("weiblich")
                                                                                       : QStringLiteral("männlich");

  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 8);
  col->setSpacing(12);
  auto* heading = new QLabel(TR(QStringLiteral("voice_installed")), body);
  heading->setStyleSheet(QStringLiteral("color:white;font-size:20px;font-weight:bold;"));
  col->addWidget(heading);

  auto* tabs = new QHBoxLayout;
  _female_btn = new QPushButton(QStringLiteral("♀ Weiblich"), body);
  _male_btn = new QPushButton(QStringLiteral("♂ Männlich"), body);
  for (QPushButton* b : {_female_btn, _male_btn}) {
    b->setFixedHeight(40);
    b->setCursor(Qt::PointingHandCursor);
    tabs->addWidget(b);
  }
  tabs->addStretch(1);
  col->addLayout(tabs);
  connect(_female_btn, &QPushButton::clicked, this, [this] { _set_tab(QStringLiteral("weiblich")); });
  connect(_male_btn, &QPushButton::clicked, this, [this] { _set_tab(QStringLiteral("männlich")); });

  _list = new QListWidget(body);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setStyleSheet(QStringLiteral("QListWidget{font-size:20px;}"
                                      "QListWidget::item:selected{background:rgba(0,180,255,0.12);}"));
  // Making a row current in code, as _populate does, sends no itemClicked, so filling the list
  // does not write the configuration.
  connect(_list, &QListWidget::itemClicked, this, &VoicePickerDialog::_on_voice_clicked);
  // The voice is stored before the dialog closes, so a double click needs no press of the save
  // button.
  connect(_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    _on_voice_clicked(item);
    accept();
  });
  col->addWidget(_list, 1);

  _status = new QLabel(body);
  _status->setFixedHeight(30);
  _status->setStyleSheet(QStringLiteral("color:%1;font-size:21px;").arg(C_ACCENT));
  col->addWidget(_status);
  root_layout()->addWidget(body, 1);

  QWidget* bar = make_button_bar(this);
  _cancel_btn = new QPushButton(TR(QStringLiteral("cancel")), bar);
  _cancel_btn->setStyleSheet(_styled_btn());
  _save_btn = new QPushButton(TR(QStringLiteral("btn_save")), bar);
  _save_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  bar->layout()->addWidget(_cancel_btn);
  bar->layout()->addWidget(_save_btn);
  root_layout()->addWidget(bar);
  connect(_cancel_btn, &QPushButton::clicked, this, &VoicePickerDialog::reject);
  connect(_save_btn, &QPushButton::clicked, this, &VoicePickerDialog::accept);
  // Closed through the title bar: the window's place is written down (never read back).
  connect(title_bar()->close_btn, &QPushButton::clicked, this, [this] {
    const QString geometry = QString::fromLatin1(saveGeometry().toBase64());
    try_update_config([&](Json& c) { c["voice_picker_geometry"] = jstr(geometry); });
  });

  // These come last, since they use the buttons, the list and _tab set up above.
  _style_tabs();
  _populate();
}

VoicePickerDialog::~VoicePickerDialog() {
  // The thread is not joined. It sees the raised flag through its own shared_ptr, which keeps the
  // flag alive after the window is gone.
  if (_preview_cancel) *_preview_cancel = true;
}

void VoicePickerDialog::_style_tabs() {
  _female_btn->setStyleSheet(tab_style(_tab == QLatin1String("weiblich")));
  _male_btn->setStyleSheet(tab_style(_tab != QLatin1String("weiblich")));
}

void VoicePickerDialog::_set_tab(const QString& tab) {
  _stop_preview();
  _tab = tab;
  _style_tabs();
  _populate();
}

void VoicePickerDialog::refresh_voices() { _populate(); }

void VoicePickerDialog::_populate() {
  // A preview whose row disappears could no longer be stopped from its button, so it ends before
  // the list is emptied.
  _stop_preview();
  _list->clear();
  const QString configured = configured_voice();
  const QString mode = cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime"));
  // In any other mode no row gets the mark, and the first row becomes the current one below.
  const bool mark_current = mode == QLatin1String("qwen_realtime") || mode == QLatin1String("qwen_realtime_plus");
  const VoiceGender g = _tab == QLatin1String("weiblich") ? VoiceGender::female : VoiceGender::male;
  QListWidgetItem* current = nullptr;
  for (const QwenVoice& v : QWEN_VOICES) {
    const QString name = QString::fromUtf8(v.name);
    if (qwen_voice_gender(name) != g) continue;
    // Constructing the item with the list appends it, which has to happen before setItemWidget can
    // attach a row widget to it.
    auto* item = new QListWidgetItem(_list);
    item->setData(ROLE_DATA, QVariantMap{{QStringLiteral("backend"), QStringLiteral("qwen_realtime")},
                                         {QStringLiteral("voice"), name}});
    item->setData(ROLE_NAME, name);
    item->setSizeHint(QSize(0, 52));
    auto* row = new QWidget(_list);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 0, 12, 0);
    const bool is_current = mark_current && name == configured;
    QString text = QStringLiteral("🎙️ ") + name + QStringLiteral("  –  ") + qwen_voice_characterisation(v);
    if (is_current) text += QStringLiteral("   • aktuell");
    auto* label = new QLabel(text, row);
    // row_label and row_button find their widgets by the object names given in this loop, so a
    // name changed here must change there too.
    label->setObjectName(QStringLiteral("voiceLabel"));
    label->setStyleSheet(QStringLiteral("color:%1;font-size:19px;background:transparent;")
                             .arg(is_current ? QStringLiteral("#60A5FA") : QStringLiteral("white")));
    auto* listen = new QPushButton(QStringLiteral("Hören"), row);
    listen->setObjectName(QStringLiteral("listenButton"));
    listen->setFixedSize(90, 34);
    listen->setStyleSheet(listen_style(false));
    // The name is captured by value because the loop's variable is gone by the time the button is
    // clicked.
    connect(listen, &QPushButton::clicked, this, [this, name] { _toggle_preview(name); });
    h->addWidget(label, 1);
    h->addWidget(listen);
    _list->setItemWidget(item, row);
    if (is_current) current = item;
  }
  if (current) {
    _list->setCurrentItem(current);
    QPointer<QListWidget> list = _list;
    // Scrolling waits for the next pass of the event loop, when the new rows can be laid out. The
    // row is looked up again by name because another _populate may have deleted the item by then;
    // a voice missing from the new tab scrolls nothing.
    QTimer::singleShot(0, this, [this, list, name = current->data(ROLE_NAME).toString()] {
      if (!list) return;
      if (QListWidgetItem* it = row_of(name)) list->scrollToItem(it, QAbstractItemView::PositionAtTop);
    });
  } else if (_list->count() > 0) {
    _list->setCurrentRow(0);
  }
  _restyle_rows();
}

// Searches the shown tab row by row. A voice of the other gender gives nullptr, which row_label
// and row_button pass on, so callers must test the result.
QListWidgetItem* VoicePickerDialog::row_of(const QString& voice) const {
  for (int i = 0; i < _list->count(); ++i) {
    if (_list->item(i)->data(ROLE_NAME).toString() == voice) return _list->item(i);
  }
  return nullptr;
}

QLabel* VoicePickerDialog::row_label(const QString& voice) const {
  QListWidgetItem* it = row_of(voice);
  QWidget* w = it ? _list->itemWidget(it) : nullptr;
  return w ? w->findChild<QLabel*>(QStringLiteral("voiceLabel")) : nullptr;
}

QPushButton* VoicePickerDialog::row_button(const QString& voice) const {
  QListWidgetItem* it = row_of(voice);
  QWidget* w = it ? _list->itemWidget(it) : nullptr;
  return w ? w->findChild<QPushButton*>(QStringLiteral("listenButton")) : nullptr;
}

QString VoicePickerDialog::selected_voice() const {
  // The current row decides. _populate makes one current whenever the tab has rows, so the
  // constructor's value is left for a list without a current row; selected_backend works the same
  // way.
  QListWidgetItem* it = _list->currentItem();
  const QString v = it ? it->data(ROLE_DATA).toMap().value(QStringLiteral("voice")).toString() : QString();
  return v.isEmpty() ? _initial_voice : v;
}

QString VoicePickerDialog::selected_backend() const {
  QListWidgetItem* it = _list->currentItem();
  const QString b = it ? it->data(ROLE_DATA).toMap().value(QStringLiteral("backend")).toString() : QString();
  return b.isEmpty() ? _initial_backend : b;
}

void VoicePickerDialog::_set_status(const QString& text) { _status->setText(text); }

void VoicePickerDialog::_on_voice_clicked(QListWidgetItem* item) {
  if (!item) return;
  const QString name = item->data(ROLE_DATA).toMap().value(QStringLiteral("voice")).toString();
  if (name.isEmpty()) return;
  // selected_voice reads the current row, so an item passed in by code is made current before its
  // voice is stored.
  if (_list->currentItem() != item) _list->setCurrentItem(item);
  const QString mark = QStringLiteral(" ✓");
  // Every label loses an old mark before the clicked one gets it, so repeated clicks do not pile
  // marks up: "A ✓" is cut to "A" and becomes "A ✓" again.
  for (int i = 0; i < _list->count(); ++i) {
    QLabel* label = row_label(_list->item(i)->data(ROLE_NAME).toString());
    if (!label) continue;
    QString t = label->text();
    if (t.endsWith(mark)) t.chop(mark.size());
    if (_list->item(i) == item) t += mark;
    label->setText(t);
  }
  _set_status(QStringLiteral("⏳ Stimme wird geladen: ") + name);
  _set_status(QStringLiteral("✓ Qwen Realtime Stimme: ") + name);
  QPointer<QLabel> status = _status;
  QTimer::singleShot(1500, this, [status, name] {
    if (status) status->setText(QStringLiteral("✓ Stimme aktiv: ") + name);
  });
  // Read before the update; afterwards configured_voice() would return the new name and the hook
  // would get it twice.
  const QString old = configured_voice();
  update_config([&](Json& c) { c["qwen_realtime_voice"] = jstr(name); });
  if (_hooks.voice_chosen) _hooks.voice_chosen(old, name);
}

void VoicePickerDialog::_restyle_rows() {
  for (int i = 0; i < _list->count(); ++i) {
    const QString name = _list->item(i)->data(ROLE_NAME).toString();
    const bool active = !_preview_voice.isEmpty() && name == _preview_voice;
    if (QWidget* row = _list->itemWidget(_list->item(i))) {
      // The row's sheet reaches its children too, but the label and the button keep their
      // backgrounds because their own sheets take precedence. An empty sheet removes the tint.
      row->setStyleSheet(active ? QStringLiteral("QWidget{background:rgba(34,197,94,0.15);}") : QString());
    }
    if (QPushButton* b = row_button(name)) {
      b->setText(active ? QStringLiteral("■ Stop") : QStringLiteral("Hören"));
      b->setStyleSheet(listen_style(active));
    }
  }
}

void VoicePickerDialog::_stop_preview() {
  // The flag is raised before the pointer is dropped; without it the window would have no way left
  // to tell the thread to end.
  if (_preview_cancel) *_preview_cancel = true;
  _preview_cancel.reset();
  // stop_all() acts on the shared stream, so it is skipped when no preview is noted; this method
  // also runs on each refill of the list.
  if (!_preview_voice.isEmpty()) MixerStream::instance().stop_all();
  _preview_voice.clear();
  _restyle_rows();
}

void VoicePickerDialog::_toggle_preview(const QString& voice) {
  // With A playing, a press on A stops it and starts nothing, while a press on B falls through,
  // ends A and starts B.
  if (!_preview_voice.isEmpty() && _preview_voice == voice) {
    _stop_preview();
    return;
  }
  _stop_preview();
  _preview_voice = voice;
  _restyle_rows();
  // Each preview gets a new flag. Lowering a reused one could revive an older thread that has not
  // looked at it yet.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  _preview_cancel = cancel;
  QPointer<VoicePickerDialog> self = this;
  // Copied here so that the thread does not read members of a window that may be gone.
  const auto api_key = _hooks.api_key;
  const PreviewOptions options = _hooks.preview;
  // Counted before the thread exists, so running_previews() includes one that is just starting.
  ++g_previews;
  std::thread([self, voice, cancel, api_key, options] {
    bool ok = false;
    QString error;
    // An exception that leaves a thread's function ends the program, so a std::exception is turned
    // into an error text here.
    try {
      const auto cancelled = [cancel] { return cancel->load(); };
      const HttpFetch sample = fetch_voice_sample(voice, api_key, cancelled, options);
      if (!sample.ok) {
        error = sample.error;
      } else {
        const PreviewResult played = play_on_music_stream(sample.body, cancelled, options);
        // A cancelled playback counts as a success, so it raises no warning.
        ok = played.ok || played.cancelled;
        error = played.error;
      }
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!ok && !cancel->load()) console(QStringLiteral("Preview error: ") + error);
    const bool stopped = cancel->load();
    // qApp lives in the GUI thread, so the call is queued there and self is tested in the thread
    // that deletes the window. Holding cancel in the call keeps its address from being reused by a
    // newer flag before _preview_ended compares it.
    QMetaObject::invokeMethod(qApp, [self, voice, ok, error, stopped, cancel] {
      if (self) self->_preview_ended(cancel.get(), voice, ok || stopped, error);
    });
    --g_previews;
  }).detach();
}

void VoicePickerDialog::_preview_ended(const void* preview, const QString& voice, bool ok, const QString& /*error*/) {
  if (!ok) _set_status(QStringLiteral("⚠️ Hörprobe nicht verfügbar: ") + voice);
  // Only the preview noted now: an older one of the same voice may end after a new one began.
  if (_preview_cancel && _preview_cancel.get() == preview) {
    _preview_voice.clear();
    _preview_cancel.reset();
    _restyle_rows();
  }
}

void VoicePickerDialog::accept() {
  // Stopped before the base class closes the dialog, so the sample does not play on behind a
  // closed window; reject() does the same.
  _stop_preview();
  FramelessDialog::accept();
}

void VoicePickerDialog::reject() {
  _stop_preview();
  FramelessDialog::reject();
}

}  // namespace orvel
