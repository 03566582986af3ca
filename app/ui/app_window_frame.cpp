// ORVELApp members of the window frame.
#include "core/orvel_app.h"

namespace orvel {

void ORVELApp::_do_set_status(const QString&, const QString&, bool) {}

}  // namespace orvel
