/*
 * Asks PowerShell for the names of the working cameras and turns each non-blank output line into
 * one list entry.
 */
#include "camera/camera_platform.h"

#include <opencv2/videoio.hpp>

#include "core/platform.h"

namespace orvel {

int native_capture_api() { return cv::CAP_DSHOW; }

QStringList system_camera_names() {
  const QString command = QStringLiteral(
      "Get-PnpDevice -Class Camera -Status OK | Sort-Object InstanceId | Select-Object -ExpandProperty FriendlyName");
  const platform::ChildResult r = platform::run_child(
      QStringLiteral("powershell"), {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), command}, 8000);
  QStringList out;
  // Output of a child that timed out or failed is dropped whole, so a partial list is not taken
  // for names.
  if (!r.started || r.timed_out || r.exit_code != 0) return out;
  for (const QString& line : r.output.split(QLatin1Char('\n'))) {
    // Trimming also removes a carriage return left by the split.
    const QString name = line.trimmed();
    if (!name.isEmpty()) out << name;
  }
  return out;
}

QStringList v4l2_camera_names(const QString&) { return {}; }

}  // namespace orvel
