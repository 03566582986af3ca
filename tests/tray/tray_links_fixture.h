#pragma once
// A stand-in main window for the tray manager: a plain widget and links that record what the
// manager asked for.
#include <QStringList>
#include <QWidget>

#include <memory>

#include "core/config_store.h"
#include "tray/tray_manager.h"

namespace orvel::test {

struct TrayWindowRecord {
  QWidget window;
  bool session = false;  // a realtime session is active
  bool realtime = true;
  bool continuous = false;
  bool camera = true;
  int starts = 0;
  int stops = 0;
  int answer_stops = 0;
  int listening_offs = 0;
  int settings = 0;
  int quits = 0;
  bool loop_running = true;  // the session's loop takes spoken text
  QStringList spoken;

  TrayWindowLinks links() {
    TrayWindowLinks l;
    l.window = &window;
    l.session_active = [this] { return session; };
    l.start_session = [this] {
      ++starts;
      session = true;
    };
    l.stop_session = [this] {
      ++stops;
      session = false;
    };
    l.realtime_mode = [this] { return realtime; };
    l.stop_answer = [this] { ++answer_stops; };
    l.listening_off = [this] {
      ++listening_offs;
      continuous = false;
    };
    l.continuous_listening = [this] { return continuous; };
    l.set_camera_enabled = [this](bool on) { camera = on; };
    l.open_settings = [this] { ++settings; };
    l.speak_on_session = [this](const QString& text) {
      if (!session || !loop_running) return false;
      spoken << text;
      return true;
    };
    l.quit = [this] { ++quits; };
    return l;
  }
};

}  // namespace orvel::test
