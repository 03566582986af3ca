#pragma once
// Where ORVEL keeps its files. Every path of the configuration folder goes through config_dir().
#include <QString>

namespace orvel {

// The ORVEL folder under the roaming application-data base (see platform::roaming_config_base()).
QString config_dir();
// config_dir() + "/" + relative
QString config_path(const QString& relative);
// Creates the configuration folder if missing; returns false when it cannot be created.
bool ensure_config_dir();
// The folder of the running executable.
QString program_dir();
// Folder of files shipped with the program: "assets" beside the executable (build tree), else the
// install prefix's share/orvel/assets. Falls back to the executable's folder.
QString resource_dir();
// A file in resource_dir(), else beside the executable.
QString resource_path(const QString& name);

}  // namespace orvel
