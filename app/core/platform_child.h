#pragma once
// Inside the platform layer only: the one step of starting a child that differs by platform.
class QProcess;

namespace orvel::platform {

// Sets up `process`, before it starts, so that the child opens no window of its own.
void hide_child_window(QProcess& process);

}  // namespace orvel::platform
