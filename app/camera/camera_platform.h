#pragma once
// What the camera needs from the operating system: the capture back end to try first and the
// friendly names of the cameras, in the order the system lists them.
#include <QString>
#include <QStringList>

namespace orvel {

// The native capture back end (an OpenCV API preference), tried before the default one.
int native_capture_api();

// Friendly names of the cameras, one per device, in device order; empty when the system cannot
// tell.
QStringList system_camera_names();

// Linux: the names of the primary video nodes under a sysfs folder (video4linux), in node order.
// A node whose "index" file reads other than 0 is a second node of the same device (metadata) and
// is left out, so that each camera is named once.
QStringList v4l2_camera_names(const QString& sysfs_dir);

}  // namespace orvel
