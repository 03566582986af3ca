#include "core/orvel_app.h"

#include <QCloseEvent>

#include <cstdlib>

#include "core/config_store.h"

namespace orvel {

ORVELApp::ORVELApp(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("mainWindow"));
  setAttribute(Qt::WA_StyledBackground, true);
  setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
  setWindowTitle(QStringLiteral("ORVEL: Lebendige Sprech-Begleitung"));
  setAcceptDrops(true);
  debug_mode = _load_debug_mode();
  connect(this, &ORVELApp::ui_status_sig, this, &ORVELApp::_do_set_status, Qt::QueuedConnection);
}

ORVELApp::~ORVELApp() = default;

void ORVELApp::set_status(const QString& text, const QString& color, bool blink) {
  emit ui_status_sig(text, color, blink);
}

void ORVELApp::_do_set_status(const QString&, const QString&, bool) {}

void ORVELApp::closeEvent(QCloseEvent* event) {
  event->accept();
  hide();
  std::_Exit(0);
}

}  // namespace orvel
