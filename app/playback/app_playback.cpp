// ORVELApp members of the avatar playback: loading the clips, showing frames, the playback clock, the
// avatar states and the developer frame controls. The arithmetic lives in playback_clock; this file
// binds it to the window.
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QSet>
#include <QShortcut>

#include <algorithm>
#include <exception>
#include <vector>

#include "avatars/avatar_files.h"
#include "avatars/avatar_profiles.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "playback/frame_controls.h"
#include "ui/look.h"
#include "ui/video_widget.h"

namespace orvel {

namespace {

// The clock's view of the window: the shown list and the display refresh.
class AppHost final : public PlaybackHost {
 public:
  // Built on the stack for a single clock call, so the reference cannot outlive the window.
  explicit AppHost(ORVELApp& app) : app_(app) {}
  // A direct call, not a queued one: the shown list and the frame index may already be different
  // when the clock continues its tick.
  void request_video_mode(const QString& mode) override { app_._set_video_mode(mode); }
  int shown_frame_count() const override { return app_._shown_frame_count(); }
  void refresh_display() override { app_.update_display(); }

 private:
  ORVELApp& app_;
};

// Window resizes reach the video part through this filter, so the window frame's own resizeEvent
// stays the frame's business.
class ResizeWatcher final : public QObject {
 public:
  explicit ResizeWatcher(ORVELApp* app) : QObject(app), app_(app) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == app_ && event->type() == QEvent::Resize) app_->_on_video_area_resized();
    // False passes the event on, so the window still handles its own resize.
    return false;
  }

 private:
  ORVELApp* app_;
};

// Frame numbers are stored counting from 1 and played counting from 0: a stored 1 becomes index 0.
// Callers therefore add 1 to the zero-based start-up values they pass as the default.
int configured_frame(const Json& cfg, const char* key, long long def) { return int(cfg_int(cfg, key, def)) - 1; }

// The scaled-frame cache's entry limit for the clips held now and a copy like `entry`.
int cache_limit_for(const std::map<QString, FramesPtr>& lists, const Frame& entry) {
  qint64 held_frames = 0;
  qint64 held_bytes = 0;
  std::vector<const FrameList*> seen;  // a single-clip avatar holds one list under both names
  for (const auto& [mode, list] : lists) {
    // Each list counts once, compared by address; counting a shared list twice would overstate the
    // memory held.
    if (!list || list->empty() || std::find(seen.begin(), seen.end(), list.get()) != seen.end()) continue;
    seen.push_back(list.get());
    held_frames += qint64(list->size());
    // An estimate: the first frame's size stands for every frame of its clip.
    held_bytes += qint64(list->size()) * list->front().held_bytes();
  }
  return scaled_cache_limit(held_frames, held_bytes, entry.held_bytes());
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------------

void ORVELApp::_init_playback_fields() {
  const Json cfg = _load_config();
  _apply_fade_mode(cfg_int(cfg, "fade_mode", 1));
  // Start-up values written by the developer window come first; config keys and the profile follow.
  const std::optional<StartupValues> start = read_startup_values();
  const StartupValues sv = start.value_or(StartupValues{});
  // The start-up value is only the default for a missing key, so a configured frame number wins
  // over it. Without either, the range begins at the first frame and its end lies far beyond short
  // clips.
  _playback.talk_start_frame = configured_frame(cfg, "talk_start_frame", start ? sv.talk_start + 1 : 1);
  _playback.talk_end_frame = configured_frame(cfg, "talk_end_frame", start ? sv.talk_end + 1 : 9999);
  _playback.idle_start_frame = configured_frame(cfg, "idle_start_frame", start ? sv.idle_start + 1 : 1);
  _playback.idle_end_frame = configured_frame(cfg, "idle_end_frame", start ? sv.idle_end + 1 : 9999);
  _talk_nachlauf_max = int(cfg_int(cfg, "talk_nachlauf", start ? sv.talk_nachlauf : 5));
  if (start) {
    _greeting_delay = sv.greeting_delay;
    _start_timer_interval = sv.timer_interval;
  }
  _playback.talk_step = TALK_STEP_DEFAULT;
  // Both names exist from the beginning with empty lists, so a request made before loading finds
  // an entry without frames.
  _video_frames_by_mode = {{QStringLiteral("idle"), empty_frames()}, {QStringLiteral("talk"), empty_frames()}};

  _resize_mark_timer = new QTimer(this);
  _resize_mark_timer->setSingleShot(true);
  // Each resize event restarts this timer, so _user_resizing falls back to false only 400 ms after
  // the last one.
  _resize_mark_timer->setInterval(400);
  connect(_resize_mark_timer, &QTimer::timeout, this, [this] {
    _user_resizing = false;
    _release_freed_memory_soon();  // the copies scaled for every size the window passed through
  });
  _memory_release_timer = new QTimer(this);
  _memory_release_timer->setSingleShot(true);
  _memory_release_timer->setInterval(MEMORY_RELEASE_DELAY_MS);
  connect(_memory_release_timer, &QTimer::timeout, this, [] { release_freed_memory(); });
  // The watcher is a child of the window and is destroyed with it.
  installEventFilter(new ResizeWatcher(this));
}

// Queued connections let these signals be emitted from other threads: the slots run later in the
// window's own event loop, where frames and widgets may be touched.
void ORVELApp::_connect_playback_signals() {
  connect(this, &ORVELApp::ui_realtime_speaking, this, [this] { _set_speaking_state(); }, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_realtime_idle, this, [this] { _set_idle_state(true); }, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_rt_next_frame, this, &ORVELApp::_rt_advance_frame, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_set_timer_interval, this, &ORVELApp::_set_timer_interval, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_set_video_mode, this, &ORVELApp::_set_video_mode, Qt::QueuedConnection);
}

void ORVELApp::_setup_frame_controls() {
  auto* toggle = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")), this);
  connect(toggle, &QShortcut::activated, this, &ORVELApp::toggle_frame_controls);
  // The stepping keys are live only while the controls are on: otherwise they would swallow the
  // letters and blanks typed into the chat input.
  const struct {
    Qt::Key key;
    std::function<void()> action;
  } keys[] = {
      {Qt::Key_Space, [this] { toggle_pause(); }},
      {Qt::Key_J, [this] { step_frame(-1); }},
      {Qt::Key_L, [this] { step_frame(+1); }},
      {Qt::Key_T, [this] { toggle_video_mode(); }},
  };
  for (const auto& k : keys) {
    auto* sc = new QShortcut(QKeySequence(k.key), this);
    sc->setContext(Qt::WindowShortcut);
    sc->setEnabled(false);
    // The connection keeps its own copy of the action, so the local table may go away when this
    // function returns.
    connect(sc, &QShortcut::activated, this, k.action);
    // toggle_frame_controls switches all shortcuts in this list on and off together.
    _frame_step_shortcuts.append(sc);
  }
  if (control_hint) {
    control_hint->setText(QString::fromUtf8(FRAME_CONTROL_HINT));
    control_hint->setVisible(frame_controls_enabled);
  }
  if (frame_info) {
    frame_info->setText(QString::fromUtf8(FRAME_INFO_START));
    frame_info->setVisible(frame_controls_enabled);
  }
}

void ORVELApp::_start_playback_timer() {
  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &ORVELApp::sync_loop);
  // An interval of zero or less would not give a usable clock, so the default takes its place.
  timer->start(_start_timer_interval > 0 ? _start_timer_interval : CLOCK_START_INTERVAL_MS);
}

// ---- Loading ------------------------------------------------------------------------------------

void ORVELApp::load_video() {
  const AvatarPair clips = resolve_avatar_clips(avatar_video_path, avatar_talk_video_path, program_assets_dir());
  // Paths are saved only when both clips were found, so an incomplete result does not replace a
  // working setting. A failed save does not stop the loading.
  if (!clips.idle.isEmpty() && !clips.talk.isEmpty()) {
    try {
      _save_avatar_video_paths(clips.idle, clips.talk);
    } catch (const std::exception& e) {
      console(QStringLiteral("⚠️ Avatar-Pfade nicht gespeichert: ") + QString::fromLocal8Bit(e.what()));
    }
  }

  _set_current_avatar_pair(clips.idle, clips.talk);

  // Both clips decode on a worker: a long clip takes seconds, and the window must keep answering.
  // The frames shown so far stay until the new idle clip is ready; the talk clip follows it.
  const int gen = _avatar_load_gen.load();
  const StillCurrent still_current = [this, gen] {
    return _avatar_load_gen.load() == gen && !_clip_workers.stopping();
  };
  _clip_workers.start([this, gen, clips, still_current] {
    const ClipFrames idle = load_frames(clips.idle, still_current);
    if (idle.cancelled) return;
    QMetaObject::invokeMethod(
        this, [this, gen, clips, idle] { _on_idle_frames_loaded(gen, clips, idle); }, Qt::QueuedConnection);
    // A single clip serves both modes, so there is no second decoding; _on_idle_frames_loaded
    // enters its list under both names.
    if (is_single_clip(clips.idle, clips.talk)) return;

    const ClipFrames talk = load_frames(clips.talk, still_current);
    if (talk.cancelled) return;
    if (talk.frames->empty()) {
      console(QStringLiteral("⚠️ Talk-Video ohne Frames: ") + clips.talk +
              (talk.error.isEmpty() ? QString() : QStringLiteral(" (") + talk.error + QStringLiteral(")")));
      // The talk entry stays empty in this case and the avatar keeps its idle clip.
      return;
    }
    // The larger value of each dimension covers both clips: 720x1280 and 1080x1080 give 1080x1280.
    const QSize source(std::max(idle.width, talk.width), std::max(idle.height, talk.height));
    // Handed over on the GUI thread, after the idle clip: only it touches the frame map.
    QMetaObject::invokeMethod(
        this, [this, gen, list = talk.frames, source] { _on_talk_frames_loaded(gen, list, source); },
        Qt::QueuedConnection);
  });
}

void ORVELApp::_on_idle_frames_loaded(int gen, const AvatarPair& clips, const ClipFrames& idle) {
  if (gen != _avatar_load_gen.load()) return;  // overtaken while decoding: change nothing
  if (!clips.idle.isEmpty() && idle.frames->empty()) {
    console(QStringLiteral("⚠️ Avatar-Video ohne Frames: ") + clips.idle +
            (idle.error.isEmpty() ? QString() : QStringLiteral(" (") + idle.error + QStringLiteral(")")));
  }

  const bool single = is_single_clip(clips.idle, clips.talk);
  _video_frames_by_mode = {{QStringLiteral("idle"), idle.frames},
                           {QStringLiteral("talk"), single ? idle.frames : empty_frames()}};
  _avatar_source_size = QSize(idle.width, idle.height);
  // Cleared so that the test below can tell whether the talk request went through: _set_video_mode
  // fills the name only when it really switches.
  _video_mode.clear();

  const int source_width = _avatar_source_size.width();
  if (source_width > 0 && !isMaximized()) {
    // The window may be maximised during the 100 ms, hence the second test. The width is the
    // picture plus 28 pixels, so a clip 720 wide asks for 748, as in update_display.
    QTimer::singleShot(100, this, [this, source_width] {
      if (!isMaximized()) _fix_window_width(source_width + 28);
    });
  }

  if (_startup_greeting_started.load() || _is_speaking()) _set_video_mode(QStringLiteral("talk"));
  // Talk frames of a two-clip avatar arrive later: until then the new idle clip plays, not the old
  // avatar's talk clip.
  if (_video_mode.isEmpty()) _set_video_mode(QStringLiteral("idle"));
  _scaled_cache.clear();  // copies of the previous avatar's frames
  _display_image = QImage();
  _display_spare = QImage();
  // Image and key are reset together. A remaining key could match the next frame, and
  // update_display would then hand the empty image to the widget.
  _display_image_key = 0;
  _schedule_update_display();
  _release_freed_memory_soon();  // the decoder's buffers, and the previous avatar's frames once they go
}

void ORVELApp::_on_talk_frames_loaded(int gen, FramesPtr talk, QSize source_size) {
  if (gen != _avatar_load_gen.load() || !talk || talk->empty()) return;  // a newer avatar was chosen
  // Only the talk entry is replaced; an idle clip that is playing keeps its list and position.
  _video_frames_by_mode[QStringLiteral("talk")] = std::move(talk);
  _avatar_source_size = source_size;
  // Speech may have begun while the clip was still decoding, so the switch is made up for here.
  if (_avatar_should_talk()) _set_video_mode(QStringLiteral("talk"));
  _release_freed_memory_soon();
}

// One sign of speech is enough: an active session, the speaking mode, a deadline that has not
// passed or the greeting. The deadlines are times of _playback_clock in seconds.
bool ORVELApp::_avatar_should_talk() {
  const double now = _playback_clock.now();
  return _playback.talk_session_active.load() || _is_speaking() || now < _playback.talk_hold_until.load() ||
         now < _playback.talk_visual_lock_until.load() || _startup_greeting_started.load();
}

void ORVELApp::_switch_avatar() {
  _cancel_fade();
  // Raised before load_video, which stores the new value. Raised afterwards, it would mark the new
  // load itself as outdated.
  ++_avatar_load_gen;
  load_video();
}

// ---- Display ------------------------------------------------------------------------------------

void ORVELApp::_schedule_update_display() {
  // Several requests before the event loop runs again lead to one refresh. The flag is cleared
  // before update_display, so a request made during the refresh is queued anew.
  if (_display_update_pending) return;
  _display_update_pending = true;
  QTimer::singleShot(0, this, [this] {
    _display_update_pending = false;
    update_display();
  });
}

void ORVELApp::update_display() {
  // The index can be out of range for the current list, for example while the list is empty; then
  // the last picture simply stays.
  if (!frames || _playback.idx < 0 || _playback.idx >= int(frames->size()) || !vid_label) return;
  const bool maximised = isMaximized();
  const Frame& source = (*frames)[size_t(_playback.idx)];
  const DisplayScale scale = display_scale(source, maximised, vid_label->size(), size());

  // Only a frame shown at another size than its own gets a scaled copy, kept compact in the cache;
  // a frame shown at its own size (within the pixel or two the widget centres away) is converted as
  // it is.
  Frame shown = source;
  if (needs_scaled_copy(source, scale)) {
    auto hit = _scaled_cache.constFind(scale.key);
    if (hit != _scaled_cache.constEnd()) {
      shown = hit.value();
    } else {
      shown = scale_for_display(source, scale);
      // Beyond the limit the whole cache is emptied instead of single entries. The limit depends
      // on the memory the clips hold and on the size of this copy.
      if (_scaled_cache.size() > cache_limit_for(_video_frames_by_mode, shown)) _scaled_cache.clear();
      _scaled_cache.insert(scale.key, shown);
    }
  }
  // The clock refreshes on every tick, also while the frame stands still: the same frame again is the
  // same picture (no conversion, and the widget sees nothing new to paint).
  if (shown.isNull() || shown.cacheKey() != _display_image_key) {
    // Two pictures take turns: the one the widget showed before last is free again and takes the
    // new pixels (the widget lets go of the previous one when it gets this one).
    QImage spare = std::move(_display_spare);
    _display_spare = std::move(_display_image);
    _display_image = shown.to_image(std::move(spare));
    _display_image_key = shown.cacheKey();
  }
  QImage picture = _display_image;

  if (maximised) {
    // A maximised window shows no cross-fade, so a running one ends here and its start picture is
    // released.
    _cancel_fade();
  } else if (_fade.active) {
    picture = _compose_fade(picture);
  }
  if (maximised) vid_label->clear();
  vid_label->set_pixmap(picture);

  _apply_floating_width();  // the chat bubble (and the input inside it) follows the window width

  // Fixing the width while the user drags the border would work against the drag, so it waits
  // until the resize mark has expired.
  if (picture.width() > 0 && !maximised && !_user_resizing) _fix_window_width(picture.width() + 28);
  // The line is shown only with the frame controls; switching them on refreshes it.
  if (frame_info && frame_controls_enabled) frame_info->setText(frame_info_text(_playback.idx, int(frames->size()), _playback.paused));
}

// A copy stays when the frame it was scaled from belongs to `kept`; with a null list all copies
// go. The frame keys are collected in a set first, so the cost does not grow with clip length
// times cache size.
void ORVELApp::_drop_scaled_copies_except(const FramesPtr& kept) {
  if (_scaled_cache.isEmpty()) return;
  QSet<qint64> keep;
  if (kept) {
    keep.reserve(int(kept->size()));
    for (const Frame& f : *kept) keep.insert(f.cacheKey());
  }
  bool dropped = false;
  for (auto it = _scaled_cache.begin(); it != _scaled_cache.end();) {
    if (keep.contains(it.key().source)) {
      ++it;
    } else {
      it = _scaled_cache.erase(it);
      dropped = true;
    }
  }
  if (dropped) _release_freed_memory_soon();
}

void ORVELApp::_release_freed_memory_soon() {
  // Starting a running timer begins its delay again, so a burst of requests ends in one release
  // after things have calmed down.
  if (_memory_release_timer) _memory_release_timer->start();
}

// Each call moves the fade on by one step, so its speed follows the number of refreshes, not the
// time passed.
QImage ORVELApp::_compose_fade(const QImage& picture) {
  const FadeFrame f = _fade.advance();
  if (f.finished || picture.isNull()) {
    _fade.cancel();
    _fade_from_pixmap = QImage();
    return picture;
  }
  try {
    QImage canvas(picture.size(), QImage::Format_ARGB32_Premultiplied);
    // Thrown to reach the handler below, which ends the fade and shows the new picture without it.
    if (canvas.isNull()) throw std::bad_alloc();
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (f.source_opacity > 0.0 && !_fade_from_pixmap.isNull()) {
      const QRect r = VideoWidget::fit_rect(_fade_from_pixmap.size(), canvas.size());
      p.setOpacity(f.source_opacity);
      // At equal size the picture is drawn without scaling, which is cheaper and keeps the pixels
      // exact.
      if (r.size() == _fade_from_pixmap.size()) {
        p.drawImage(r.topLeft(), _fade_from_pixmap);
      } else {
        p.drawImage(r, _fade_from_pixmap);
      }
    }
    if (f.target_opacity > 0.0) {
      p.setOpacity(f.target_opacity);
      // Drawn over the old picture, so the new one gradually covers it as its opacity grows.
      p.drawImage(0, 0, picture);
    }
    p.end();
    return canvas;
  } catch (const std::exception&) {
    _cancel_fade();
    return picture;
  }
}

void ORVELApp::_cancel_fade() {
  _fade.cancel();
  _fade_from_pixmap = QImage();
}

void ORVELApp::_fix_window_width(int width) {
  if (width <= 0) return;
  // Never narrower than the window's own minimum: a narrow (portrait) avatar is letterboxed on black
  // instead of squeezing the title bar and the navigation bar.
  width = std::max(width, WINDOW_MIN_WIDTH);
  // Equal minimum and maximum fix the width while the height stays free. Unchanged values are not
  // set again, since this runs on many refreshes.
  if (minimumWidth() != width) setMinimumWidth(width);
  if (maximumWidth() != width) setMaximumWidth(width);
}

void ORVELApp::_on_video_area_resized() {
  // Set for each resize of the window, including one that follows from _fix_window_width.
  _user_resizing = true;
  if (_resize_mark_timer) _resize_mark_timer->start();
  // The copies were scaled for the previous size, and the start picture of a fade was fitted to it
  // as well.
  _scaled_cache.clear();
  _cancel_fade();
  _schedule_update_display();
}

// ---- Clip switch --------------------------------------------------------------------------------

void ORVELApp::_set_video_mode(const QString& mode) {
  // Only the look-up uses the cleaned name, so " Talk " finds the talk clip. An unknown name gives
  // a null list, reported as size 0.
  const QString wanted = mode.trimmed().toLower();
  auto it = _video_frames_by_mode.find(wanted);
  const FramesPtr list = it != _video_frames_by_mode.end() ? it->second : FramesPtr();

  ModeSwitchInputs in;
  in.request = mode;
  in.current_mode = _video_mode;
  in.requested_list_size = list ? int(list->size()) : 0;
  in.requested_list_shown = list && frames && list == frames;
  in.list_shown = frames != nullptr;
  in.fade_steps = _fade.steps;
  const ModeSwitchDecision d = decide_mode_switch(in);
  // Any other decision leaves clip, index and timer as they are. Switch must only be returned for
  // a list that exists, because `frames` is dereferenced below without a test.
  if (d.action != ModeSwitch::Switch) return;

  if (d.fade && frames && !frames->empty()) {
    const int shown = std::clamp(_playback.idx, 0, int(frames->size()) - 1);
    const Frame& from = (*frames)[size_t(shown)];
    const int h = vid_label ? vid_label->height() : 0;
    // A frame on screen at its own size is already converted and is reused; otherwise it is
    // converted here. It is then scaled to the label's height, so the fade starts from a picture
    // of the size seen.
    const QImage picture = from.cacheKey() == _display_image_key ? _display_image : from.to_image();
    _fade_from_pixmap = (h > 1 && h != picture.height()) ? picture.scaledToHeight(h, Qt::SmoothTransformation) : picture;
    _fade.start();
  }
  _video_mode = d.mode;
  frames = list;
  // Back on the idle clip, the talk clip's scaled copies go until the next answer needs them.
  if (_video_mode == QLatin1String("idle") && list != _video_frames_by_mode[QStringLiteral("talk")]) {
    _drop_scaled_copies_except(list);
  }
  _set_timer_interval(CLOCK_SWITCH_INTERVAL_MS);
  const int n = int(frames->size());
  // Keeps the position where it fits: index 120 in a clip of 90 frames becomes 89. For an empty
  // list the first line gives -1 and the second corrects it to 0.
  if (_playback.idx >= n) _playback.idx = n - 1;
  if (_playback.idx < 0) _playback.idx = 0;
}

// ---- Avatar states ------------------------------------------------------------------------------

bool ORVELApp::_is_speaking() {
  // Takes _state_lock itself. The mutex is not recursive, so a caller that already holds it would
  // block forever.
  std::lock_guard<std::mutex> lock(_state_lock);
  return _mode == QLatin1String("speaking");
}

void ORVELApp::_stop_talk_clip(bool jump_to_end) {
  // Zero means that no sentence is running, so the next call of _speech_sentence_started counts as
  // the first of an answer.
  _playback.start_timestamp = 0.0;
  talking_profile.clear();
  _playback.talk_visual_lock_until = 0.0;
  _playback.talk_session_active = false;
  _playback.talk_step = TALK_STEP_DEFAULT;
  if (jump_to_end && frames && !frames->empty()) _playback.idx = int(frames->size()) - 1;
}

void ORVELApp::_mark_talk_session() {
  std::lock_guard<std::mutex> lock(_state_lock);
  _playback.talk_session_active = true;
}

void ORVELApp::_speech_sentence_started(std::vector<bool> profile, long long duration_ms,
                                        std::optional<double> talk_step) {
  const double now = _playback_clock.now();
  // Read before start_timestamp is overwritten below; afterwards every sentence would look like a
  // later one.
  const bool first = _playback.start_timestamp.load() <= 0.0;
  if (talk_step) _playback.talk_step = *talk_step;
  _playback.audio_duration = double(duration_ms);
  _playback.start_timestamp = now;
  _playback.talk_last_motion_time = now - 0.03;
  // Sentence length plus three seconds of reserve: at 100.0 s a sentence of 2000 ms holds the talk
  // clip until 105.0 s, which bridges short gaps between sentences.
  const double until = now + double(duration_ms) / 1000.0 + 3.0;
  for (std::atomic<double>* t : {&_playback.talk_session_end_time, &_playback.talk_visual_lock_until,
                                 &_playback.talk_hold_until}) {
    double cur = t->load();
    // Raises each deadline but does not lower it: 107.0 set by an earlier sentence stays when this
    // one asks for 105.0. A failed exchange reloads `cur`, so a value written by another thread
    // meanwhile is compared again.
    while (cur < until && !t->compare_exchange_weak(cur, until)) {}
  }
  // The profile, the frame index and the widgets belong to the window's thread, so this part is
  // queued to it.
  QMetaObject::invokeMethod(
      this,
      [this, profile = std::move(profile), first] {
        talking_profile = profile;
        if (first) {
          const int n = _shown_frame_count();
          // Starts at index 4, or at the last frame of a shorter list: 30 frames give 4, 3 frames
          // give 2, none give 0. If the mode was not speaking yet, _set_speaking_state chooses the
          // index again after switching the clip.
          _playback.idx = n == 0 ? 0 : (n < 5 ? n - 1 : 4);
        }
        _set_speaking_state();
      },
      Qt::QueuedConnection);
}

void ORVELApp::_speech_answer_ended() {
  _playback.talk_session_end_time = 0.0;
  _playback.talk_visual_lock_until = 0.0;
  _playback.talk_hold_until = 0.0;
  // Forced, because the mode may still be "speaking" and start_timestamp still set; an unforced
  // call would return without doing anything.
  QMetaObject::invokeMethod(this, [this] { _set_idle_state(true); }, Qt::QueuedConnection);
}

// True for a two-clip avatar whose talk list is still empty. It also stays true when the talk clip
// turned out to have no frames.
bool ORVELApp::_talk_frames_pending() const {
  if (avatar_talk_video_path.isEmpty() || is_single_clip(avatar_video_path, avatar_talk_video_path)) return false;
  const auto it = _video_frames_by_mode.find(QStringLiteral("talk"));
  return it == _video_frames_by_mode.end() || !it->second || it->second->empty();
}

void ORVELApp::_set_speaking_state() {
  QString previous;
  {
    // The lock covers only the state fields and is released before the clip switch and the status
    // display.
    std::lock_guard<std::mutex> lock(_state_lock);
    previous = _mode;
    _mode = QStringLiteral("speaking");
    is_answering = true;
    _playback.talk_session_active = true;
  }
  _set_video_mode(QStringLiteral("talk"));
  set_status(QStringLiteral("SPRICHT"), QStringLiteral("#c084fc"), false);
  // Only the change into speaking picks a new entry frame. For further sentences the clip runs on
  // without a jump.
  if (frames && !frames->empty() && previous != QLatin1String("speaking")) {
    _playback.idx = PlaybackClock::talk_entry_index(_playback, int(frames->size()));
    _playback.dir = 1;
  }
}

void ORVELApp::_set_thinking_state() {
  {
    std::lock_guard<std::mutex> lock(_state_lock);
    _mode = QStringLiteral("thinking");
    is_answering = true;
    // The answer counts as under way, but there is no speech yet, so the idle clip can be shown.
    _playback.talk_session_active = false;
  }
  _set_video_mode(QStringLiteral("idle"));
  set_status(QStringLiteral("DENKT"), QStringLiteral("#7c3aed"), true);
}

void ORVELApp::_set_listening_mode() {
  std::lock_guard<std::mutex> lock(_state_lock);
  // Changes the mode only; the clip and the status line stay as they are.
  _mode = QStringLiteral("listening");
}

void ORVELApp::_set_idle_state(bool force) {
  if (!force) {
    const double now = _playback_clock.now();
    // Without force, any remaining sign of speech keeps the current state, so a late idle request
    // cannot cut off a sentence. These tests come before the lock, which _is_speaking takes
    // itself.
    if (_is_speaking() || _playback.start_timestamp.load() > 0.0 || _tts_playing() || now < _playback.talk_session_end_time.load() ||
        now < _playback.talk_hold_until.load() || now < _playback.talk_visual_lock_until.load()) {
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(_state_lock);
    _mode = QStringLiteral("idle");
    is_answering = false;
    _playback.talk_session_active = false;
    // With the deadlines at zero, _avatar_should_talk no longer reports this answer as running.
    _playback.talk_hold_until = 0.0;
    _playback.talk_session_end_time = 0.0;
    _playback.talk_visual_lock_until = 0.0;
    _playback.talk_last_motion_time = 0.0;
  }
  _set_video_mode(QStringLiteral("idle"));
  set_status(TR(QStringLiteral("ready")), QStringLiteral("#00b4d8"), false);
}

// As long as no player query is set, nothing counts as playing.
bool ORVELApp::_tts_playing() const { return _tts_player_playing ? _tts_player_playing() : false; }

// ---- Clock --------------------------------------------------------------------------------------

void ORVELApp::sync_loop() {
  // While paused, the tick is skipped completely, so a frame chosen by hand stays on screen.
  if (_playback.paused) return;
  AppHost host(*this);
  TickInputs in;
  in.speaking = _is_speaking();
  in.tts_playing = _tts_playing();
  _playback_clock.tick(_playback, in, host);
}

void ORVELApp::_rt_advance_frame() {
  AppHost host(*this);
  PlaybackClock::rt_advance(_playback, host);
}

void ORVELApp::_set_timer_interval(int ms) {
  if (!timer || ms <= 0) return;
  // Setting the interval of a running timer starts it anew. Doing so with the same value on
  // frequent calls would keep delaying the next tick.
  if (timer->interval() != ms) timer->setInterval(ms);
}

// ---- Frame controls -----------------------------------------------------------------------------

void ORVELApp::toggle_frame_controls() {
  frame_controls_enabled = !frame_controls_enabled;
  for (QShortcut* sc : _frame_step_shortcuts) sc->setEnabled(frame_controls_enabled);
  if (control_hint) control_hint->setVisible(frame_controls_enabled);
  if (frame_info) frame_info->setVisible(frame_controls_enabled);
  // toggle_pause does nothing while the controls are off, so a pause left behind here could not be
  // ended by key.
  if (!frame_controls_enabled && _playback.paused) _playback.paused = false;
  update_display();
}

void ORVELApp::toggle_pause() {
  if (!frame_controls_enabled) return;
  _playback.paused = !_playback.paused;
  update_display();
}

void ORVELApp::step_frame(int delta) {
  if (!frame_controls_enabled) return;
  // Stepping pauses first, or the next tick would move on from the chosen frame.
  _playback.paused = true;
  // Stops at both ends instead of wrapping: a step back from index 0 stays at 0.
  if (frames && !frames->empty()) _playback.idx = std::clamp(_playback.idx + delta, 0, int(frames->size()) - 1);
  update_display();
}

void ORVELApp::toggle_video_mode() {
  if (!frame_controls_enabled) return;
  _set_video_mode(_video_mode == QLatin1String("idle") ? QStringLiteral("talk") : QStringLiteral("idle"));
  _playback.paused = true;
  // The clip switch keeps a fitting index, so the inspection is explicitly set to the first frame.
  // If the other clip has no frames and the switch is refused, the current clip goes to its start.
  _playback.idx = 0;
  update_display();
}

// ---- Profile ------------------------------------------------------------------------------------

void ORVELApp::_apply_fade_mode(long long fade_mode) {
  _fade.steps = fade_steps_for_mode(fade_mode);
  _fade.type = fade_type_for_mode(fade_mode);
}

void ORVELApp::_load_avatar_profile_to_app(const QString& path, const QString& profile_key) {
  const AvatarProfile p = _load_avatar_profile(path, profile_key);
  // Profile numbers count from 1 as in the configuration, so 1 is subtracted. They replace the
  // values read by _init_playback_fields.
  _playback.talk_start_frame = p.talk_start_frame - 1;
  _playback.talk_end_frame = p.talk_end_frame - 1;
  _playback.idle_start_frame = p.idle_start_frame - 1;
  _playback.idle_end_frame = p.idle_end_frame - 1;
  _playback.talk_step = TALK_STEP_DEFAULT;  // the stored step is not used: playback sets its own pace
  _talk_nachlauf_max = p.talk_nachlauf;
  _apply_fade_mode(cfg_int(_load_config(), "fade_mode", 1));
  _greeting_delay = p.greeting_delay;
  // Starting the timer also restarts a running one with the profile's interval. Before
  // _start_playback_timer there is no timer and the value is not applied.
  if (timer) timer->start(p.timer_interval > 0 ? p.timer_interval : CLOCK_SWITCH_INTERVAL_MS);
}

// Hands out the values in use, with zero-based frame indexes, so they can go back through
// _set_playback_tuning without conversion.
ORVELApp::PlaybackTuning ORVELApp::_playback_tuning() const {
  PlaybackTuning t;
  t.talk_start = _playback.talk_start_frame;
  t.talk_end = _playback.talk_end_frame;
  t.idle_start = _playback.idle_start_frame;
  t.idle_end = _playback.idle_end_frame;
  t.talk_step = _playback.talk_step.load();
  t.talk_nachlauf_max = _talk_nachlauf_max;
  t.fade_steps = _fade.steps;
  t.greeting_delay = _greeting_delay;
  t.timer_interval = timer ? timer->interval() : CLOCK_START_INTERVAL_MS;
  return t;
}

void ORVELApp::_set_playback_tuning(const PlaybackTuning& t) {
  _playback.talk_start_frame = t.talk_start;
  _playback.talk_end_frame = t.talk_end;
  _playback.idle_start_frame = t.idle_start;
  _playback.idle_end_frame = t.idle_end;
  _playback.talk_step = t.talk_step;
  _talk_nachlauf_max = t.talk_nachlauf_max;
  // Sets the number of steps only; the fade type stays as _apply_fade_mode left it.
  _fade.steps = t.fade_steps;
  _greeting_delay = t.greeting_delay;
  // An interval of zero or less leaves the running clock unchanged.
  if (timer && t.timer_interval > 0) timer->start(t.timer_interval);
}

int ORVELApp::_decoded_frame_count(const QString& mode) const {
  auto it = _video_frames_by_mode.find(mode);
  // An unknown mode, a missing list and an empty one all give -1, so the result is either -1 or at
  // least 1.
  if (it == _video_frames_by_mode.end() || !it->second || it->second->empty()) return -1;
  return int(it->second->size());
}

}  // namespace orvel
