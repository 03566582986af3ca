// Entry of the main program: process-wide set-up, the single-instance guard and the fault log, then
// the subsystems in their fixed order until the GUI event loop runs. No command-line options.
#include <QDir>

#include "avatars/avatar_catalogue.h"
#include "avatars/avatar_files.h"
#include "avatars/avatar_profiles.h"
#include "camera/camera_probe.h"
#include "camera/feature_flags.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/startup.h"
#include "core/startup_logic.h"
#include "tray/first_start.h"
#include "tray/quit_signals.h"

int main(int argc, char** argv) {
  using namespace orvel;

  // ---- Program initialisation ----------------------------------------------------------------
  // 1. Environment of the video and audio libraries, before either reads it; OpenCV single-threaded.
  set_process_environment();
  allow_gstreamer_for_pipeline_override();  // a camera pipeline override needs the GStreamer back end
  platform::prepare_process();
  _init_image_library();
  // 2. Child processes start hidden: every one goes through platform::run_child.
  // 3. Program folder: program_dir(). There is no start-up splash screen to close.
  // 4. Until the configuration paths are known, exceptions go to orvel_crash.log beside the program.
  set_exception_log_path(QDir(program_dir()).filePath(QStringLiteral("orvel_crash.log")));
  install_terminate_handler();
  // 5. From here on the exception log is orvel.log in the configuration folder.
  set_exception_log_path(config_path(QStringLiteral("orvel.log")));
  // 6. Audio mixer.
  _init_audio_mixer();

  // ---- Start-up sequence ---------------------------------------------------------------------
  // 1. Single instance: a second start ends at once, silently.
  if (!platform::acquire_single_instance(QString::fromLatin1(SINGLE_INSTANCE_NAME))) return 0;

  // 2. Fault log: crash_log.txt -> crash_log_prev.txt, a fresh crash_log.txt for this run.
  _setup_fault_log();

  // 3. Avatar videos from the legacy "videos" folder beside the program into the avatar folder.
  run_guarded("avatar migration", [] { _migrate_videos_to_appdata(); });
  // 4. The shipped default avatar into its download folder.
  run_guarded("default avatar", [] { _install_bundled_orvel_female(); });
  // 5. The cached avatar catalogue into the known-avatar list (offline starts know it too).
  run_guarded("avatar catalogue cache", [] { AvatarCatalogueJobs::merge_cached(); });
  // 7. The known-faces database is read by the application object's face recognition (step 14).

  // 8. The Qt application and its look; the interface language before any window exists.
  prepare_qt_application();
  OrvelApplication app(argc, argv);
  setup_qt_application(app);
  apply_app_language();
  // 6. The catalogue refresh on its own thread; it needs the Qt application for its event loop.
  AvatarCatalogueJobs avatar_catalogue;
  avatar_catalogue.start_refresh();

  // 9. Crash report of the previous run, offered once.
  _offer_crash_report();

  // 10. Profiles of blacklisted avatars go.
  run_guarded("startup cleanup", [] { _cleanup_blacklisted_profiles(); });

  // 11. First start: how ORVEL should run, asked once before the window exists.
  run_guarded("first start", [] { _run_first_start(); });

  // 12. Every start begins in the standard realtime mode.
  _reset_gpt_mode();
  // 13. Gestures start switched off once.
  _reset_gesture_once();

  // 14. The application object and its window; the tray manager before the window shows.
  ORVELApp window;
  window._setup_tray_manager();
  // Logout, kill and Ctrl+C end the program through the same quit as the window's close.
  install_quit_signal_handler(&window, [&window] { window._quit(ORVELApp::QuitKind::Signal); });
  window.show();

  // 15. Camera consent, once, on a fresh configuration.
  window._camera_dialog_once();
  // 16. Perception feature switches (gestures off after every start).
  _load_feature_flags();
  // 17. Camera start thread: open the camera, then the grabber and update loops.
  window._start_camera();
  // 18. The avatar download check, once per start, in the background.
  avatar_catalogue.start_check();
  // 19. The daily update check, last before the event loop.
  window._check_for_update();

  // 20. The GUI event loop; its result is the exit code.
  return app.exec();
}
