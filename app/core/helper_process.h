#pragma once
// Helper programs (the wake word's, the browser transcript channel's): how one stays tied to ORVEL,
// and how ORVEL lets one go.
#include <QByteArray>

#include <functional>

class QObject;
class QProcess;

namespace orvel {

// In the helper. The parent-death signal where the platform has one, and a thread that ends the
// process at the end of stdin (ORVEL holds the other end of that pipe). A helper that takes commands
// gets each stdin line (without its line break) on that thread through on_line.
void end_with_parent(std::function<void(const QByteArray& line)> on_line = {});

// In ORVEL, for a helper it no longer needs: its lines and its end reach `owner` no more; its stdin is
// closed and it is asked to stop, killed when it has not ended after kill_after_ms, and deleted once
// it has.
void let_helper_go(QProcess* p, const QObject* owner, int kill_after_ms);

}  // namespace orvel
