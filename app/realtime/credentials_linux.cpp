// Whether a desktop keyring answers on the session bus. The keyring library reports a missing
// service only as an unknown error, so the bus is asked first.
#include <QStringList>

#ifdef ORVEL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#endif

namespace orvel {

bool keyring_service_available() {
#ifndef ORVEL_HAVE_DBUS
  return false;
#else
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QStringList names = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                             QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd")};
  for (const QString& name : names) {
    if (bus.interface()->isServiceRegistered(name).value()) return true;
  }
  const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
  if (!activatable.isValid()) return false;
  for (const QString& name : names) {
    if (activatable.value().contains(name)) return true;
  }
  return false;
#endif
}

}  // namespace orvel
