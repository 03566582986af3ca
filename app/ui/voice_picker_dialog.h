#pragma once
// The voice picker: the realtime voices by gender tab, a click makes a voice the realtime voice at
// once, "Hören" plays its sample on the music stream, "Speichern" accepts. Not modal; several may exist.
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

#include "speech/voice_preview.h"
#include "ui/message_dialogs.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace orvel {

class VoicePickerDialog : public FramelessDialog {
  Q_OBJECT
 public:
  struct Hooks {
    // After a click stored the voice: the old and the new realtime voice.
    std::function<void(const QString& old_voice, const QString& voice)> voice_chosen;
    // The service key for a synthesised preview (asked on the preview thread).
    std::function<QString()> api_key;
    PreviewOptions preview;  // download limits (tests shorten the time-out)
  };

  VoicePickerDialog(QWidget* parent, const QString& current_backend, const QString& current_voice,
                    const QStringList& voices, Hooks hooks = {});
  ~VoicePickerDialog() override;

  QString selected_voice() const;
  QString selected_backend() const;
  void refresh_voices();

  void accept() override;
  void reject() override;

  // "weiblich" or "männlich".
  QString current_tab() const { return _tab; }
  // The voice being previewed; empty for none.
  QString previewing() const { return _preview_voice; }
  void _set_tab(const QString& tab);
  void _toggle_preview(const QString& voice);
  void _stop_preview();
  void _on_voice_clicked(QListWidgetItem* item);
  void _set_status(const QString& text);

  // Widgets, for the tests.
  QListWidget* list() const { return _list; }
  QPushButton* female_tab() const { return _female_btn; }
  QPushButton* male_tab() const { return _male_btn; }
  QLabel* status_label() const { return _status; }
  QPushButton* save_button() const { return _save_btn; }
  QPushButton* cancel_button() const { return _cancel_btn; }
  QListWidgetItem* row_of(const QString& voice) const;
  QLabel* row_label(const QString& voice) const;
  QPushButton* row_button(const QString& voice) const;

  // Preview threads still running in this process (they end soon after their window is gone).
  static int running_previews();

 private:
  void _populate();
  void _restyle_rows();
  void _style_tabs();
  void _preview_ended(const void* preview, const QString& voice, bool ok, const QString& error);

  QString _initial_backend;
  QString _initial_voice;
  Hooks _hooks;
  QString _tab = QStringLiteral("weiblich");
  QString _preview_voice;
  std::shared_ptr<std::atomic<bool>> _preview_cancel;

  QListWidget* _list = nullptr;
  QPushButton* _female_btn = nullptr;
  QPushButton* _male_btn = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _save_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
};

}  // namespace orvel
