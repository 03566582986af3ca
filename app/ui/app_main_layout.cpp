// ORVELApp members of the main layout: the widget tree inside the card, the chat bubble with its
// input, height handle, width and visibility rules, font size and inline pictures, the pending
// picture, drops and pastes, the speak button's looks and click/hold logic, the dock and the
// navigation bar.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "camera/camera_service.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "core/paths.h"
#include "ui/chat_bubble.h"
#include "ui/look.h"
#include "ui/main_layout.h"
#include "ui/nav_bar.h"
#include "ui/speak_button.h"
#include "ui/video_widget.h"
#include "ui/window_frame.h"

namespace orvel {

namespace {

// Creates the main window's widgets once, in init_ui, and then answers their signals and events
// through shared member pointers. Bubble visibility follows from its text, _input_open and
// _chat_user_hidden, combined in _update_chat_visibility. The bubble's height includes a reserve
// for the input while that is open; the stored height leaves it out. Pictures come in by dialog,
// drop or paste as a file path, while those inserted into the chat are remembered as bounded
// sources and rescaled after size changes. The speak button tells a click from a hold by whether
// long_press_timer still runs at release.
constexpr char FRAME_HINT_TEXT[] = "Space: Pause  |  J: ← Frame  |  L: Frame →";
constexpr char FRAME_INFO_FIRST[] = "Frame 0/0 | LIVE";
constexpr char ATTACH_DIALOG_TITLE[] = "Bild auswählen";
constexpr char ATTACH_DIALOG_FILTER[] = "Bilder (*.jpg *.jpeg *.png *.gif *.webp *.bmp *.tiff *.tif)";
constexpr int FONT_MENU_SIZES[] = {12, 14, 15, 16, 17, 18, 20, 22, 24, 26};

// An absent entry and one that is not an integer, such as 300.5 or "300", both give nullopt, so
// initial_chat_height is handed either a real integer or nothing and no conversion can throw.
std::optional<long long> stored_chat_height(const Json& cfg) {
  auto it = cfg.find("chat_height");
  if (it == cfg.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// Whether the document holds anything but white space (stops at the first visible character).
bool has_visible_text(const QTextDocument* doc) {
  // An inserted picture stands in the block text as the object replacement character, which is not
  // white space, so a chat holding just a picture also counts as visible.
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    const QString t = b.text();
    for (const QChar c : t) {
      if (!c.isSpace()) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Widget tree --------------------------------------------------------------------------------

void ORVELApp::init_ui() {
  // Comes first because the rest of the method parents its widgets to card and adds them to
  // card_layout.
  _build_window_card();

  auto* separator = new QFrame(card);
  separator->setFixedHeight(1);
  separator->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(QLatin1String(C_HAIRLINE)));
  card_layout->addWidget(separator);

  control_hint = new QLabel(QString::fromUtf8(FRAME_HINT_TEXT), card);
  control_hint->setAlignment(Qt::AlignCenter);
  control_hint->setFixedHeight(32);
  control_hint->setStyleSheet(
      QStringLiteral("color:%1;font-size:15px;font-weight:600;padding:6px;background:%2;border-radius:8px;")
          .arg(QLatin1String(C_TEXT), QLatin1String(C_HINT_BG)));
  control_hint->setVisible(_frame_controls_on());
  card_layout->addWidget(control_hint);

  frame_info = new QLabel(QString::fromUtf8(FRAME_INFO_FIRST), card);
  frame_info->setAlignment(Qt::AlignCenter);
  frame_info->setStyleSheet(
      QStringLiteral("color:%1;font-size:15px;font-weight:600;padding:2px;").arg(QLatin1String(C_ACCENT)));
  frame_info->setVisible(_frame_controls_on());
  card_layout->addWidget(frame_info);

  // The video fills the stage; the controls float over its lower part.
  vid_label = new VideoWidget();
  vid_label->setToolTip(TR(QStringLiteral("tooltip_video")));
  vid_label->setStyleSheet(QLatin1String(TT));
  stage = new StageWidget(vid_label, card);
  // The stretch factor of 1 gives the stage the height that the other rows of the card leave over.
  card_layout->addWidget(stage, 1);
  StageOverlay* overlay = stage->overlay;
  auto* ov = new QVBoxLayout(overlay);
  ov->setContentsMargins(24, 12, 24, 6);
  ov->setSpacing(8);
  // The stretch takes up the free height above, which pushes the bubble, the preview strip and the
  // dock to the lower edge.
  ov->addStretch(1);

  // Chat bubble with the hosted input.
  chat = new ChatLogTextEdit(overlay);
  chat->setReadOnly(true);
  chat->setAcceptDrops(true);
  chat->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  chat->setContextMenuPolicy(Qt::CustomContextMenu);
  chat->setToolTip(TR(QStringLiteral("tooltip_chat")));
  chat->setStyleSheet(_chat_bubble_style(CHAT_FONT_DEFAULT));
  // The input is still closed here, so the stored height, which excludes the input's reserve, can
  // be used without correction.
  chat->setFixedHeight(initial_chat_height(stored_chat_height(_load_config())));
  chat->hide();
  ov->addWidget(chat, 0, Qt::AlignHCenter);

  input = new WrapInput();
  input->setPlaceholderText(TR(QStringLiteral("text_input")));
  input->setContextMenuPolicy(Qt::NoContextMenu);
  input->setFocusPolicy(Qt::StrongFocus);
  // With drops refused by the field, Qt offers a drag over it to the nearest parent that accepts
  // drops instead of inserting a path as text.
  input->setAcceptDrops(false);
  input->setStyleSheet(_input_style(CHAT_FONT_DEFAULT));
  chat->set_input(input);
  connect(input, &WrapInput::returnPressed, this, &ORVELApp::handle_input);
  connect(input, &WrapInput::heightWanted, this, &ORVELApp::_on_input_height);
  // A change of the log's content re-evaluates its visibility, so the first text or picture brings
  // up the bubble without a separate call by the code that adds it.
  connect(chat, &QTextEdit::textChanged, this, &ORVELApp::_update_chat_visibility);
  connect(chat, &QWidget::customContextMenuRequested, this, &ORVELApp::_chat_context_menu);

  // Preview strip of the picture waiting to be sent.
  _img_preview_strip = new QWidget(overlay);
  // The style sheet below selects by this name, so the labels and the button inside the strip do
  // not take on its background.
  _img_preview_strip->setObjectName(QStringLiteral("imgPreviewStrip"));
  _img_preview_strip->setAttribute(Qt::WA_StyledBackground, true);
  _img_preview_strip->setStyleSheet(QStringLiteral("QWidget#imgPreviewStrip{background:%1;border-radius:10px;}")
                                        .arg(QLatin1String(C_PREVIEW_BG)));
  auto* strip_row = new QHBoxLayout(_img_preview_strip);
  strip_row->setContentsMargins(10, 6, 10, 6);
  strip_row->setSpacing(8);
  _img_thumb = new QLabel(_img_preview_strip);
  _img_thumb->setFixedSize(52, 52);
  _img_thumb->setAlignment(Qt::AlignCenter);
  _img_thumb->setStyleSheet(QStringLiteral("border-radius:7px;border:1px solid %1;background:%2;")
                                .arg(QLatin1String(C_CARD_BORDER), QLatin1String(C_CHAT_BG)));
  _img_name_lbl = new QLabel(_img_preview_strip);
  _img_name_lbl->setTextFormat(Qt::PlainText);  // a file name is never markup
  _img_name_lbl->setStyleSheet(
      QStringLiteral("color:%1;font-size:15px;background:transparent;").arg(QLatin1String(C_PREVIEW_NAME)));
  _img_remove_btn = new QPushButton(QStringLiteral("✕"), _img_preview_strip);
  _img_remove_btn->setFixedSize(26, 26);
  _img_remove_btn->setCursor(Qt::PointingHandCursor);
  _img_remove_btn->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:13px;"
                                                "font-size:13px;}QPushButton:hover{background:%2;}")
                                     .arg(QLatin1String(C_REMOVE_BG), QLatin1String(C_REMOVE_HOVER)));
  connect(_img_remove_btn, &QPushButton::clicked, this, &ORVELApp::_clear_pending_image);
  strip_row->addWidget(_img_thumb);
  strip_row->addWidget(_img_name_lbl, 1);
  strip_row->addWidget(_img_remove_btn);
  _img_preview_strip->hide();
  ov->addWidget(_img_preview_strip);

  // Dock: Text item, speak button with caption, Anhang item.
  dock = new QWidget(overlay);
  dock->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* dock_row = new QHBoxLayout(dock);
  dock_row->setContentsMargins(0, 4, 0, 4);
  dock_row->setSpacing(0);
  // The item is the outer widget that goes into the dock row; the button inside is kept in a
  // member, because _style_text_item changes its icon and style later.
  auto [text_item, text_btn] = _make_dock_item(QLatin1String(DOCK_TEXT_SVG), TR(QStringLiteral("dock_text")),
                                               [this] { _toggle_text_input(); }, dock);
  auto [attach_item, attach_btn] = _make_dock_item(QLatin1String(DOCK_ATTACH_SVG), TR(QStringLiteral("dock_attach")),
                                                   [this] { _attach_file(); }, dock);
  dock_text_btn = text_btn;
  dock_attach_btn = attach_btn;

  auto* speak_box = new QWidget(dock);
  speak_box->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* speak_col = new QVBoxLayout(speak_box);
  speak_col->setContentsMargins(0, 0, 0, 0);
  speak_col->setSpacing(0);
  mic_label = new QLabel(TR(QStringLiteral("speak_start")), speak_box);
  mic_label->setAlignment(Qt::AlignCenter);
  mic_label->setStyleSheet(
      QStringLiteral("color:%1;font-size:16px;background:transparent;").arg(QLatin1String(C_MUTED_LABEL)));
  speak_btn = new RoundMicButton(mic_label, speak_box);
  speak_btn->setToolTip(TR(QStringLiteral("tooltip_speak")));
  // mic_btn and faster_talk_btn are further names for the same button. A change through one shows
  // through the others, and the widget must be deleted just once.
  mic_btn = speak_btn;
  faster_talk_btn = speak_btn;
  speak_col->addWidget(speak_btn, 0, Qt::AlignHCenter);
  speak_col->addWidget(mic_label, 0, Qt::AlignHCenter);

  // The equal factors at both sides keep the speak button in the middle. With 5, 6 and 5 of 16
  // parts, a row 480 px wide splits into 150, 180 and 150 px, as long as no size limit of the
  // items interferes.
  dock_row->addWidget(text_item, 5);
  dock_row->addWidget(speak_box, 6);
  dock_row->addWidget(attach_item, 5);
  ov->addWidget(dock);
  // The overlay keeps its painted look while it does not change (see CachedLookEffect); the speak
  // button's breathing ring changes it several times a second, and these parts then lay their own
  // kept looks into the new one instead of painting their text and style sheets again.
  for (QWidget* part : {static_cast<QWidget*>(chat), _img_preview_strip, text_item, attach_item,
                        static_cast<QWidget*>(mic_label)}) {
    // Each part needs an effect object of its own: Qt hands ownership to the widget and removes an
    // effect from its former widget when it is set on another.
    part->setGraphicsEffect(new CachedLookEffect(part));
  }

  long_press_timer = new QTimer(this);
  // Single shot means that a hold acts once however long it lasts. Afterwards the timer is
  // inactive, which on_mic_released reads as "already handled".
  long_press_timer->setSingleShot(true);
  connect(long_press_timer, &QTimer::timeout, this, &ORVELApp::_on_mic_long_press);
  connect(speak_btn, &QPushButton::pressed, this, &ORVELApp::on_mic_pressed);
  connect(speak_btn, &QPushButton::released, this, &ORVELApp::on_mic_released);

  // The height handle sits on the bubble's top edge, placed by hand.
  _chat_grip = new ChatGrip(
      overlay, chat, stage, [this](int h) { _save_chat_height(h); }, [this] { _schedule_chat_image_rescale(); });
  overlay->set_grip(_chat_grip, chat);

  // Navigation bar closes the card.
  nav_bar = new BottomNavBar(card, camera_enabled());
  card_layout->addWidget(nav_bar);
  connect(nav_bar, &BottomNavBar::tab_clicked, this, &ORVELApp::_on_nav_tab);
  connect(nav_bar, &BottomNavBar::tab_right_clicked, this, &ORVELApp::_on_nav_tab_right);

  _setup_camera_indicators();

  // These two come last because they work on finished widgets: the width needs the bubble, and the
  // visibility update also marks the chat tab and places the height handle.
  _apply_floating_width();
  _update_chat_visibility();
}

// Applies the saved size over the default style that init_ui has set, so it has to run after it.
// The value is clamped before use, and a config error leaves the default in place.
void ORVELApp::_apply_stored_chat_font_size() {
  try {
    const int size = clamp_chat_font_size(int(cfg_int(_load_config(), "chat_history_font_size", CHAT_FONT_DEFAULT)));
    // The default needs no work because both widgets already carry it. Passing false avoids
    // writing back a value that has just been read.
    if (size != CHAT_FONT_DEFAULT) _apply_chat_font_size(size, false);
  } catch (const std::exception&) {
  }
}

// ---- Bubble visibility, input and size ----------------------------------------------------------

void ORVELApp::_update_chat_visibility() {
  if (!chat) return;
  // The user's choice to hide wins over everything else. Otherwise an open input or visible text
  // is enough: an empty chat with a closed input stays hidden, and opening the input shows it.
  const bool visible = (_input_open || has_visible_text(chat->document())) && !_chat_user_hidden;
  // isVisibleTo asks for the bubble's own state relative to its parent. A plain isVisible would be
  // false for as long as the window is not shown, whatever had been set here.
  if (chat->isVisibleTo(chat->parentWidget()) != visible) chat->setVisible(visible);
  // The tab shows the user's choice and not the actual visibility, so it stays active when the
  // bubble is absent merely because the chat is empty.
  if (nav_bar) nav_bar->set_active(QStringLiteral("chat"), !_chat_user_hidden);
  if (stage) stage->overlay->place_grip();
}

void ORVELApp::_toggle_chat_bubble() {
  // The input is closed before the bubble goes, which takes its reserve out of the height. When
  // the bubble is shown again it comes back without the input.
  if (!_chat_user_hidden && _input_open) _set_text_input_open(false);
  _chat_user_hidden = !_chat_user_hidden;
  _update_chat_visibility();
}

void ORVELApp::_toggle_text_input() { _set_text_input_open(!_input_open); }

void ORVELApp::_style_text_item(bool open) {
  if (!dock_text_btn) return;
  dock_text_btn->setIcon(_nav_svg_icon(QLatin1String(DOCK_TEXT_SVG), QLatin1String(open ? C_WHITE : C_ACCENT)));
  dock_text_btn->setStyleSheet(dock_item_style(open));
}

// Opens or closes the input and adjusts the bubble so that the log above keeps its height. The
// early return on an unchanged state is needed for this: a second opening would add the reserve
// twice. Say the reserve is 60: a bubble of 200 px opens to 260 and closes to 200 again, unless
// the minimum height applies.
void ORVELApp::_set_text_input_open(bool show) {
  if (show == _input_open || !chat) return;
  _input_open = show;
  _style_text_item(show);
  if (show) {
    // Opening the input overrides an earlier hiding of the bubble, since the field sits inside it
    // and would otherwise stay out of sight.
    _chat_user_hidden = false;
    chat->setFixedHeight(std::max(CHAT_MIN_HEIGHT, chat->height() + ChatLogTextEdit::BASE_RESERVE));
  } else {
    // Takes off the reserve currently in force and not BASE_RESERVE, because the field may have
    // grown while it was open. It is read before the bubble is told about the closing further
    // down.
    chat->setFixedHeight(std::max(CHAT_MIN_HEIGHT, chat->height() - chat->_reserve));
  }
  _update_chat_visibility();
  chat->set_input_open(show);
  if (show && input) {
    _on_input_height(input->wanted_height());
    // The height is asked for again on the next pass of the event loop, when pending layout work
    // can have given the field its real width and so its real line breaks. If the input has been
    // closed by then, _on_input_height ignores the call.
    QTimer::singleShot(0, this, [this] {
      if (input) _on_input_height(input->wanted_height());
    });
  }
  _schedule_chat_image_rescale();
}

// Passes a change of the field's height on to the bubble, so typing more lines does not shrink the
// log. If set_input_height returns 24, a bubble of 300 px becomes 324. Calls while the input is
// closed are dropped, because the height then holds no reserve.
void ORVELApp::_on_input_height(int h) {
  if (!_input_open || !chat) return;
  const int delta = chat->set_input_height(h);
  if (delta != 0) {
    chat->setFixedHeight(std::max(CHAT_MIN_HEIGHT, chat->height() + delta));
    _schedule_chat_image_rescale();
  }
}

int ORVELApp::_floating_width() const { return floating_width_for(width()); }

void ORVELApp::_apply_floating_width() {
  const int w = _floating_width();
  // Widths of 100 px or less are ignored and leave the bubble as it was. Skipping an equal width
  // avoids a needless new layout.
  if (chat && w > 100 && chat->width() != w) chat->setFixedWidth(w);
}

// Expects the bubble's full height and stores it without the input's reserve: 380 px with a
// reserve of 80 is saved as 300. Otherwise the reserve would be added a second time when the input
// is next opened after a start.
void ORVELApp::_save_chat_height(int h) {
  if (_input_open && chat) h -= chat->_reserve;
  const int stored = std::max(CHAT_MIN_HEIGHT, h);
  try_update_config([stored](Json& cfg) { cfg["chat_height"] = stored; });
  _schedule_chat_image_rescale();
}

// ---- Font size ----------------------------------------------------------------------------------

QString ORVELApp::_chat_bubble_style(int size) const { return chat_bubble_style(size); }
QString ORVELApp::_input_style(int size) const { return input_style(size); }

// The size is held nowhere but in the bubble's style sheet and is read back from it, so a style
// set on the bubble must keep a form that font_size_from_style can parse.
int ORVELApp::_chat_font_size() const { return chat ? font_size_from_style(chat->styleSheet()) : CHAT_FONT_DEFAULT; }

// Styles the bubble and the input alike with the clamped size, and writes to the config just when
// store is set.
void ORVELApp::_apply_chat_font_size(int size, bool store) {
  const int s = clamp_chat_font_size(size);
  if (chat) chat->setStyleSheet(_chat_bubble_style(s));
  if (input) {
    input->setStyleSheet(_input_style(s));
    // Another font size changes the height the field needs, so the reserve and the bubble are
    // adjusted at once; with the input closed this does nothing.
    _on_input_height(input->wanted_height());
  }
  if (store) try_update_config([s](Json& cfg) { cfg["chat_history_font_size"] = s; });
}

QMenu* ORVELApp::_build_chat_context_menu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setStyleSheet(QStringLiteral("QMenu{background:%1;color:white;border:1px solid %2;border-radius:12px;"
                                     "padding:6px;font-size:15px;}"
                                     "QMenu::item{padding:8px 20px;border-radius:8px;}"
                                     "QMenu::item:selected{background:%3;}"
                                     "QMenu::separator{height:1px;background:%4;margin:4px 10px;}")
                          .arg(QLatin1String(C_CARD_TOP), QLatin1String(C_CARD_BORDER), QLatin1String(C_MENU_SELECTED),
                               QLatin1String(C_MENU_SEPARATOR)));
  QAction* heading = menu->addAction(QStringLiteral("Schriftgröße"));
  heading->setEnabled(false);
  menu->addSeparator();
  // A size outside the list, such as 19 reached with the +1 entry, leaves all the listed entries
  // without a tick.
  const int current = _chat_font_size();
  for (int size : FONT_MENU_SIZES) {
    const QString mark = size == current ? QStringLiteral("✓  ") : QStringLiteral("     ");
    QAction* a = menu->addAction(mark + QString::number(size) + QStringLiteral(" px"));
    connect(a, &QAction::triggered, this, [this, size] { _apply_chat_font_size(size); });
  }
  menu->addSeparator();
  QAction* bigger = menu->addAction(QStringLiteral("➕  Größer  (+1)"));
  // The size is read when the entry is triggered, not when the menu is built, and
  // _apply_chat_font_size clamps the result at the ends of the range.
  connect(bigger, &QAction::triggered, this, [this] { _apply_chat_font_size(_chat_font_size() + 1); });
  QAction* smaller = menu->addAction(QStringLiteral("➖  Kleiner  (−1)"));
  connect(smaller, &QAction::triggered, this, [this] { _apply_chat_font_size(_chat_font_size() - 1); });
  return menu;
}

void ORVELApp::_chat_context_menu(const QPoint& pos) {
  if (!chat) return;
  QMenu* menu = _build_chat_context_menu(this);
  // popup returns at once while the menu is still open, so the menu has to live on the heap and is
  // deleted when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(chat->viewport()->mapToGlobal(pos));
}

// ---- Pictures in the bubble ---------------------------------------------------------------------

QSize ORVELApp::_chat_image_target() const { return chat ? chat_image_target(chat->size()) : QSize(80, 50); }

namespace {
QImage fitted_for_chat(const QImage& source, const QSize& target) {
  // The box is limited by the picture's own size, so small pictures are never enlarged. A 1600 x
  // 900 source for a 400 x 300 target becomes 400 x 225, while one of 60 x 40 keeps its size.
  const QSize box(std::min(target.width(), source.width()), std::min(target.height(), source.height()));
  return source.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
}  // namespace

// Remembers a source, registers a scaled version under a key in the document and inserts a
// reference to that key at the end. A later rescale just replaces what the key stands for and
// leaves the text alone.
void ORVELApp::_add_chat_image(const QImage& image) {
  if (image.isNull() || !chat) return;
  // Only a bounded copy is remembered: the bubble never shows more than its own size.
  QImage source = image;
  if (source.width() > CHAT_IMAGE_MAX_SIDE || source.height() > CHAT_IMAGE_MAX_SIDE)
    source = source.scaled(CHAT_IMAGE_MAX_SIDE, CHAT_IMAGE_MAX_SIDE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // The serial number keeps the keys apart when two pictures arrive within the same millisecond;
  // with an equal key the second would replace the first in the document.
  const QString key =
      QStringLiteral("orvel_img_%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(_chat_image_serial++);
  // Pictures beyond the limit leave this list but not the chat: the document still holds their
  // last scaled version, which later resizes no longer adapt.
  _chat_images.append({key, source});
  while (_chat_images.size() > CHAT_IMAGES_REMEMBERED) _chat_images.removeFirst();
  // The resource is registered before the reference goes in, so the layout finds a picture of
  // known size under that name.
  chat->document()->addResource(QTextDocument::ImageResource, QUrl(key), fitted_for_chat(source, _chat_image_target()));
  QTextCursor cursor(chat->document());
  cursor.movePosition(QTextCursor::End);
  QTextImageFormat fmt;
  fmt.setName(key);
  cursor.insertImage(fmt);
}

void ORVELApp::_chat_append_paragraph(const QString& html) {
  if (!chat) return;
  QTextDocument* doc = chat->document();
  // A block's length includes its separator, so 1 means an empty last line, as
  // _insert_image_in_chat leaves behind. append would start one more block and leave a gap above
  // the new text.
  if (!doc->isEmpty() && doc->lastBlock().length() <= 1) {
    // The chat already ends with a line break: the new paragraph takes that empty line.
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    c.insertHtml(html);
  } else {
    chat->append(html);
  }
}

void ORVELApp::_insert_image_in_chat(const QString& image_path, const QString& label) {
  if (!chat) return;
  const ImageReadResult read = read_image_guarded(image_path, QSize(CHAT_IMAGE_MAX_SIDE, CHAT_IMAGE_MAX_SIDE));
  // The picture is read before the header is written, so an unreadable file does not leave a
  // speaker's name without a picture.
  if (read.image.isNull()) return;
  _chat_append_paragraph(speaker_header_html(label));
  _add_chat_image(read.image);
  QTextCursor cursor(chat->document());
  cursor.movePosition(QTextCursor::End);
  // Ends the picture's line; _chat_append_paragraph puts the next message into this empty block.
  cursor.insertBlock();
  chat->setTextCursor(cursor);
  chat->ensureCursorVisible();
}

// Gathers a burst of requests, such as those of a window being dragged larger, into one rescale.
// The first request starts the delay and later ones do not extend it; the bubble's size is read
// when the delay is over, so the newest one counts.
void ORVELApp::_schedule_chat_image_rescale() {
  if (_rescale_pending) return;
  _rescale_pending = true;
  QTimer::singleShot(CHAT_RESCALE_DELAY_MS, this, [this] {
    // Cleared before the work starts, so a request made during the rescale schedules another run
    // and is not lost.
    _rescale_pending = false;
    _rescale_chat_images();
  });
}

void ORVELApp::_rescale_chat_images() {
  if (!chat || _chat_images.isEmpty()) return;
  const QSize target = _chat_image_target();
  QTextDocument* doc = chat->document();
  // Scaling starts from the remembered source and not from the version on show, so a bubble made
  // small and then large again gets its detail back.
  for (const auto& [key, image] : _chat_images)
    doc->addResource(QTextDocument::ImageResource, QUrl(key), fitted_for_chat(image, target));
  // Replacing a resource does not lay out the text again, so the whole document is marked as
  // changed to make it take up the new picture sizes.
  doc->markContentsDirty(0, doc->characterCount());
  chat->viewport()->update();
}

// ---- Pending picture ----------------------------------------------------------------------------

void ORVELApp::_set_pending_image(const QString& path) {
  // The old path is dropped at once and the new one set after the copy has succeeded, so a failure
  // in between leaves no picture pending.
  _pending_image_path.clear();
  const QString folder = config_path(QStringLiteral("chat_images"));
  if (!QDir().mkpath(folder)) {
    console(QStringLiteral("❌ Bildordner nicht anlegbar: ") + folder);
    _clear_pending_image();
    return;
  }
  const QString name =
      pending_image_file_name(path, QDateTime::currentMSecsSinceEpoch(), QRandomGenerator::global()->generate());
  const QString copy = QDir(folder).filePath(name);
  // QFile::copy does not overwrite an existing file, so a name already taken would fail here; the
  // time and the random number passed in above serve to make the name distinct.
  if (!QFile::copy(path, copy)) {
    console(QStringLiteral("❌ Bild nicht kopierbar: ") + QFileInfo(path).fileName());
    _clear_pending_image();
    return;
  }
  // Keep the time stamps of the original.
  {
    const QFileInfo src(path);
    QFile dst(copy);
    // setFileTime needs an open file. If opening fails, the copy just keeps its own times and is
    // used all the same.
    if (dst.open(QIODevice::ReadWrite)) {
      dst.setFileTime(src.lastModified(), QFileDevice::FileModificationTime);
      dst.setFileTime(src.lastRead(), QFileDevice::FileAccessTime);
    }
  }
  _pending_image_path = copy;
  if (_img_thumb) {
    const ImageReadResult thumb = read_image_guarded(copy, QSize(52, 52));
    // A picture that cannot be decoded loses its thumbnail but remains pending, with its name
    // shown.
    if (thumb.image.isNull()) {
      _img_thumb->clear();
    } else {
      _img_thumb->setPixmap(QPixmap::fromImage(thumb.image));
    }
  }
  // Shows the name of the file the user picked, not the generated name of the copy.
  if (_img_name_lbl) _img_name_lbl->setText(QFileInfo(path).fileName());
  if (_img_preview_strip) _img_preview_strip->show();
}

void ORVELApp::_set_pending_image_path(const QString& path) { _pending_image_path = path; }

// Forgets the picture and resets the preview, but does not delete the copied file from disk.
void ORVELApp::_clear_pending_image() {
  _pending_image_path.clear();
  if (_img_preview_strip) _img_preview_strip->hide();
  if (_img_thumb) _img_thumb->clear();
  if (_img_name_lbl) _img_name_lbl->clear();
}

void ORVELApp::_attach_file() {
  const QString file = QFileDialog::getOpenFileName(this, QString::fromUtf8(ATTACH_DIALOG_TITLE), QString(),
                                                    QString::fromUtf8(ATTACH_DIALOG_FILTER));
  if (file.isEmpty()) return;
  _set_pending_image(file);
  // The send runs from the event loop a moment later, which gives the preview strip time to
  // appear. After a failed copy the pending path has been left empty.
  QTimer::singleShot(100, this, [this] { _send_attached_image(); });
}

// ---- Drops and pastes ---------------------------------------------------------------------------

void ORVELApp::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (mime && mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      // One suitable local file anywhere in the list is enough to accept the whole drag; dropEvent
      // applies the same test and takes the first match.
      if (url.isLocalFile() && has_window_drop_extension(url.toLocalFile())) {
        event->acceptProposedAction();
        return;
      }
    }
  }
  event->ignore();
}

void ORVELApp::dropEvent(QDropEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (mime && mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (url.isLocalFile() && has_window_drop_extension(url.toLocalFile())) {
        // A drop on the window leaves the picture waiting in the preview strip, unlike
        // _attach_file, which sends it shortly afterwards.
        _set_pending_image(url.toLocalFile());
        event->acceptProposedAction();
        return;
      }
    }
  }
  event->ignore();
}

// Turns a picture without a file into a path that the drop handling can take. An empty string
// means failure; the chat shows an error for a picture that is too large or cannot be written, but
// not for a null one.
QString ORVELApp::_save_temp_png(const QImage& image) {
  if (image.isNull()) return {};
  if (!image_within_decode_limit(image.size())) {
    _ui_append_html(attach_error_html(image_too_large_error(image.size())));
    return {};
  }
  QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("orvel_paste_XXXXXX.png")));
  // The path is used after this object is gone; with automatic removal the file would vanish on
  // return.
  file.setAutoRemove(false);
  if (!file.open() || !image.save(&file, "PNG")) {
    _ui_append_html(attach_error_html(QStringLiteral("Bild konnte nicht gespeichert werden")));
    return {};
  }
  return file.fileName();
}

// Returns true on every path, so a drop without a usable picture also counts as handled. URLs have
// precedence: when the data contains them, its image data is not looked at.
bool ORVELApp::_handle_bubble_drop(const QMimeData* mime) {
  if (!mime) return true;
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (url.isLocalFile() && has_bubble_drop_extension(url.toLocalFile())) {
        _on_image_dropped(url.toLocalFile());
        return true;
      }
    }
    return true;
  }
  if (mime->hasImage()) {
    const QString path = _save_temp_png(qvariant_cast<QImage>(mime->imageData()));
    if (!path.isEmpty()) _on_image_dropped(path);
  }
  return true;
}

bool ORVELApp::_paste_into_chat() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  const QImage image = clipboard->image();
  // False lets the key press go on to the text edit when the clipboard holds no picture. A picture
  // that could not be saved still returns true below, because _save_temp_png has dealt with it.
  if (image.isNull()) return false;
  const QString path = _save_temp_png(image);
  if (!path.isEmpty()) _on_image_dropped(path);
  return true;
}

// ---- Application-wide event filter --------------------------------------------------------------

void ORVELApp::add_app_event_filter(std::function<bool(QObject*, QEvent*)> filter) {
  // An empty function is refused here because calling it in eventFilter would throw.
  if (filter) _app_event_filters.push_back(std::move(filter));
}

// The layout's own handling comes first, then the added filters in the order they were added; the
// first to return true ends the chain. A filter should not add another one while it runs, since
// that may invalidate the loop's iterator.
bool ORVELApp::eventFilter(QObject* watched, QEvent* event) {
  if (_stage_event_filter(watched, event)) return true;
  for (const auto& f : _app_event_filters) {
    if (f(watched, event)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool ORVELApp::_stage_event_filter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The window's own resize is merely observed: returning false lets the event continue to its
  // normal handling.
  if (watched == this && type == QEvent::Resize) {
    _apply_floating_width();
    _schedule_chat_image_rescale();
    return false;
  }
  if (!chat) return false;
  // A text edit receives mouse and drag events on its viewport but key presses on itself, so both
  // objects have to be recognised.
  const bool on_chat = watched == chat || watched == chat->viewport();
  const bool on_video = vid_label && watched == vid_label;
  const bool on_speak = speak_btn && watched == speak_btn;
  if (!on_chat && !on_video && !on_speak) return false;

  // The tooltip text is set on the chat itself, so an event from the viewport is mapped back to
  // it.
  QWidget* owner = on_chat ? static_cast<QWidget*>(chat) : on_video ? static_cast<QWidget*>(vid_label) : speak_btn;
  switch (type) {
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      QToolTip::showText(help->globalPos(), owner->toolTip(), owner);
      // Consuming the event prevents Qt's own tooltip handling from running as well.
      return true;
    }
    case QEvent::Leave:
      QToolTip::hideText();
      return false;
    default:
      break;
  }

  if (on_video) {
    if (type == QEvent::MouseButtonDblClick) {
      _toggle_chat_bubble();
      return true;
    }
    if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
      emit voice_picker_requested();
      return true;
    }
    return false;
  }

  if (on_chat) {
    switch (type) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases. The
        // acceptance has to happen here because the log is read-only and the text edit itself
        // would refuse the drag.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const QMimeData* mime = drag->mimeData();
        if (mime && (mime->hasUrls() || mime->hasImage())) {
          drag->acceptProposedAction();
          return true;
        }
        return false;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        _handle_bubble_drop(drop->mimeData());
        drop->acceptProposedAction();
        return true;
      }
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers are compared for equality, so Ctrl+Shift+V does not count as a paste of a
        // picture.
        if (key->key() == Qt::Key_V && key->modifiers() == Qt::ControlModifier) return _paste_into_chat();
        return false;
      }
      default:
        return false;
    }
  }
  return false;
}

// ---- Speak button -------------------------------------------------------------------------------

void ORVELApp::on_mic_pressed() {
  // The hold time is fixed at the moment of pressing: one second to mute a running session, two
  // seconds to switch on continuous listening.
  if (long_press_timer) long_press_timer->start(_session_active() ? 1000 : 2000);
}

void ORVELApp::_on_mic_long_press() {
  // Guards against a timeout that arrives when the button is no longer held down.
  if (!speak_btn || !speak_btn->isDown()) return;
  if (_session_active()) {
    _session_toggle_mute();
    return;
  }
  if (_is_realtime_mode()) {
    // Continuous mode is set before the start, so the session begins in it; the start is skipped
    // if a session is active by then.
    _session_set_continuous(true);
    if (!_session_active()) _session_start();
  } else if (conversation_hooks.classic_activate_continuous) {
    conversation_hooks.classic_activate_continuous();
  } else {
    console(QStringLiteral("ℹ️ Dauerhören: klassische Spracherkennung nicht vorhanden"));
  }
}

// A timer still running means a short click. Without a session, a press of 0.3 s gets past this
// test and starts one, while after 2.5 s the long press has acted at 2 s and the release does
// nothing.
void ORVELApp::on_mic_released() {
  if (!long_press_timer || !long_press_timer->isActive()) return;  // a long press already acted
  long_press_timer->stop();
  if (_is_realtime_mode()) {
    // A click switches continuous mode off in both directions, so a session started by a click
    // never inherits it from an earlier hold.
    _session_set_continuous(false);
    if (_session_active()) {
      _session_stop();
    } else {
      _session_start();
    }
    return;
  }
  if (conversation_hooks.classic_click) {
    conversation_hooks.classic_click();
  } else {
    console(QStringLiteral("ℹ️ Sprechen: klassische Spracherkennung nicht vorhanden"));
  }
}

void ORVELApp::_set_speak_button_idle() {
  if (!speak_btn) return;
  speak_btn->setStyleSheet(_s_idle());
  speak_btn->setText(TR(QStringLiteral("speak_start")));
}

void ORVELApp::_set_speak_button_listening() {
  if (!speak_btn) return;
  speak_btn->setStyleSheet(_s_active());
  speak_btn->setText(TR(QStringLiteral("speak_listening")));
}

void ORVELApp::_set_speak_button_continuous() {
  if (!speak_btn) return;
  speak_btn->setStyleSheet(_s_cont());
  speak_btn->setText(TR(QStringLiteral("speak_continuous")));
}

// Derives the caption from the style by comparing whole strings, so the style must come unchanged
// from one of the four style methods. Another style changes the look and leaves the caption as it
// was.
void ORVELApp::_set_mic_qt(const QString& style) {
  if (!speak_btn) return;
  speak_btn->setStyleSheet(style);
  if (style == _s_active()) {
    speak_btn->setText(TR(QStringLiteral("speak_listening")));
  } else if (style == _s_cont()) {
    speak_btn->setText(TR(QStringLiteral("speak_continuous")));
  } else if (style == _s_idle()) {
    speak_btn->setText(TR(QStringLiteral("speak_start")));
  } else if (style == _s_thinking()) {
    speak_btn->setText(TR(QStringLiteral("speak_thinking")));
  }
}

void ORVELApp::_ui_set_mic_style(const QString& style) {
  if (speak_btn) speak_btn->setStyleSheet(style);
}

void ORVELApp::_ui_set_speak_button(const QString& text, const QString& bg, const QString& border) {
  if (!speak_btn) return;
  speak_btn->setStyleSheet(_mic_style(bg, border));
  // The symbol is added just when missing: "Stop" becomes "🎤 Stop", while a text that already
  // contains it is not given a second one.
  speak_btn->setText(text.contains(QStringLiteral("🎤")) ? text : QStringLiteral("🎤 ") + text);
}

// A name other than the three tested ones falls back to the session: the active look while one
// runs, otherwise the idle look. A caller can therefore end a passing state without knowing which
// look comes next.
void ORVELApp::_set_speak_btn_state(const QString& state) {
  if (!speak_btn) return;
  if (state == QLatin1String("listening")) {
    speak_btn->setStyleSheet(_s_active());
    speak_btn->setText(QStringLiteral("Freisprechen Aktiv"));
  } else if (state == QLatin1String("connecting")) {
    speak_btn->setStyleSheet(_s_idle());
    speak_btn->setText(QStringLiteral("Verbinde..."));
  } else if (state == QLatin1String("speaking")) {
    speak_btn->setStyleSheet(_s_thinking());
    speak_btn->setText(QStringLiteral("🔊 ORVEL spricht..."));
  } else if (_session_active()) {
    speak_btn->setStyleSheet(_s_active());
    speak_btn->setText(QStringLiteral("Freisprechen Aktiv"));
  } else {
    speak_btn->setStyleSheet(_s_idle());
    speak_btn->setText(TR(QStringLiteral("speak_start")));
  }
}

// ---- Navigation bar -----------------------------------------------------------------------------

// _sync_camera_indicators lives with the camera (app/camera/app_camera.cpp).

void ORVELApp::_on_nav_tab(const QString& key) {
  if (key == QLatin1String("avatar")) {
    emit avatar_picker_requested();
  } else if (key == QLatin1String("camera")) {
    _toggle_camera_quick();  // switches the camera and updates the indicators
  } else if (key == QLatin1String("chat")) {
    _toggle_chat_bubble();
  } else if (key == QLatin1String("settings")) {
    emit ui_open_settings();
  }
}

void ORVELApp::_on_nav_tab_right(const QString& key) {
  if (key == QLatin1String("chat")) emit chat_history_requested();
}

}  // namespace orvel
