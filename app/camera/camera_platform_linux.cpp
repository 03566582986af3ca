/*
 * Lists Linux cameras from sysfs: each folder named video plus a number gives its name file, and
 * the names come back ordered by that number. system_camera_names only supplies the real folder,
 * so the same listing works on another directory.
 */
#include "camera/camera_platform.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

namespace orvel {

int native_capture_api() { return cv::CAP_V4L2; }

namespace {
QString read_trimmed(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).trimmed();
}
}  // namespace

QStringList v4l2_camera_names(const QString& sysfs_dir) {
  static const QRegularExpression node(QStringLiteral("^video(\\d+)$"));
  std::vector<std::pair<int, QString>> nodes;
  const QDir dir(sysfs_dir);
  for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    const auto m = node.match(entry);
    if (!m.hasMatch()) continue;
    const QString base = dir.filePath(entry);
    const QString index = read_trimmed(base + QStringLiteral("/index"));
    // A missing or unreadable index file reads as empty and keeps the node; only a stated value
    // other than 0 drops it.
    if (!index.isEmpty() && index != QLatin1String("0")) continue;
    const QString name = read_trimmed(base + QStringLiteral("/name"));
    if (name.isEmpty()) continue;
    nodes.emplace_back(m.captured(1).toInt(), name);
  }
  // Sorted as numbers, since as text video10 would come before video2.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList out;
  for (const auto& n : nodes) out << n.second;
  return out;
}

QStringList system_camera_names() { return v4l2_camera_names(QStringLiteral("/sys/class/video4linux")); }

}  // namespace orvel
