#pragma once
// The watchdog launcher: starts the main program beside itself and starts it again after any abnormal end.
// The pure rules (paths, names, texts) are here so they can be tested without starting anything.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

#ifdef _WIN32
inline constexpr char PATH_SEP = '\\';
inline constexpr const char* MAIN_PROGRAM_NAME = "ORVEL.exe";
#else
inline constexpr char PATH_SEP = '/';
inline constexpr const char* MAIN_PROGRAM_NAME = "ORVEL";
#endif
inline constexpr const char* MAIN_PROGRAM_FOLDER = "ORVEL";
inline constexpr const char* ERROR_TITLE = "ORVEL - Fehler";

inline constexpr int PAUSE_BEFORE_START_MS = 500;  // killed instances release their files and lock
inline constexpr int PAUSE_BEFORE_RESTART_MS = 2000;

// The text before the last separator; the whole path when there is none.
std::string dir_of(const std::string& path);

// Where the main program may live, in order of preference: beside the launcher, then in its own folder.
std::vector<std::string> main_program_candidates(const std::string& own_dir);

// The first candidate for which is_file holds.
std::optional<std::string> choose_main_program(const std::string& own_dir,
                                               const std::function<bool(const std::string&)>& is_file);

// Case-insensitive (ASCII) comparison of executable names.
bool same_image_name(const std::string& a, const std::string& b);

// The executable name of a process from the target of its exe link (empty when unreadable), else from
// its short command name. A replaced binary's link ends in " (deleted)"; that suffix is not part of the name.
std::string image_name_of(const std::string& exe_target, const std::string& comm);

std::string not_found_text(const std::string& expected_path);
std::string start_failed_text(unsigned long error_code);

#ifndef _WIN32
// Exit code to act on for a waitpid status: the exit status, or 128 + signal for a killed child.
int exit_code_from_status(int status);

// Processes (other than this one) whose executable name equals name ignoring case.
std::vector<int> processes_named(const std::string& name);
#endif

// Ends every process the user may end whose executable name equals name ignoring case (never this one).
void kill_stale_process(const std::string& name);

}  // namespace orvel
