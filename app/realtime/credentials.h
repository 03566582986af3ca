#pragma once
// The DashScope service key. It comes from the environment (DASHSCOPE_API_KEY) or the desktop
// keyring (service "ORVEL", entry "dashscope_api_key") and is never written to config.json, a log
// line, the chat or the debug window.
//
// The keyring answers over D-Bus: call these functions on a worker thread, never on the GUI thread.
#include <QString>

namespace orvel {

inline constexpr const char* DASHSCOPE_KEY_ENV = "DASHSCOPE_API_KEY";
inline constexpr const char* KEYRING_SERVICE = "ORVEL";
inline constexpr const char* KEYRING_DASHSCOPE_KEY = "dashscope_api_key";
// The OpenAI key of the second realtime client: the same rules, its own variable and keyring entry.
inline constexpr const char* OPENAI_KEY_ENV = "OPENAI_API_KEY";
inline constexpr const char* KEYRING_OPENAI_KEY = "openai_api_key";

struct ApiKeyLookup {
  QString key;     // trimmed; empty: no key, no session
  QString source;  // "env", "keyring" or "" when none was found
  QString error;   // why the keyring could not be read (not set when it simply holds no key)
};

// True when DASHSCOPE_API_KEY holds a key: then that key is the one in use (it wins over the keyring).
// Reads only the environment, so the GUI thread may call it.
bool dashscope_key_from_environment();

// Environment first, then the keyring. Waits at most timeout_ms for the keyring.
ApiKeyLookup lookup_dashscope_api_key(int timeout_ms = 10000);
// Just the key ("" for none).
QString load_dashscope_api_key();

// The OpenAI key: OPENAI_API_KEY, else the keyring entry "openai_api_key" of service "ORVEL".
bool openai_key_from_environment();
ApiKeyLookup lookup_openai_api_key(int timeout_ms = 10000);

struct KeyStoreResult {
  bool ok = false;                 // the key is stored
  bool keyring_available = false;  // a keyring service answered (false: none installed or running)
  QString error;                   // German reason when !ok
};

// True when a keyring service can be reached (on Linux: a secret service or KWallet on the session bus).
bool keyring_service_available();

// Stores the key in the keyring (an empty key removes the entry). Never falls back to a plain file.
KeyStoreResult store_dashscope_api_key(const QString& key, int timeout_ms = 10000);

// ---- The opt-in key file and the lookup over every source ------------------------------------
// Without a keyring the user may keep the key in the file "credentials" of the configuration folder:
// {"dashscope_api_key": "..."}, unencrypted, readable by this user only (0600). It is read only when
// it is a regular file of this user, not readable by group or others, and under 4 KiB.

inline constexpr int DASHSCOPE_KEY_MAX_CHARS = 256;
inline constexpr qint64 CREDENTIALS_FILE_MAX_BYTES = 4096;

// Empty when the key may be stored; otherwise the German reason (empty key, control or non-ASCII
// characters, longer than DASHSCOPE_KEY_MAX_CHARS). The key is taken trimmed.
QString api_key_refusal(const QString& key);

QString credentials_file_path();

struct KeyFileRead {
  bool present = false;  // something of that name exists
  QString key;           // the key when the file is acceptable
  QString error;         // why a present file is not used
};
KeyFileRead read_credentials_file();
// Writes the key file: created with 0600 before the first byte, flushed, renamed over the old one.
bool write_credentials_file(const QString& key, QString* error);
// Removes the key file (no file: fine).
bool remove_credentials_file(QString* error);

// Environment, then keyring, then the key file. `source` is "env", "keyring", "file" or "".
ApiKeyLookup lookup_service_key(int timeout_ms = 10000);

// Stores a typed key: in the keyring when one answers (then the key file goes), else in the key file
// when the user opted in. `where` is "keyring" or "file" on success. Worker thread.
struct ServiceKeyStore {
  bool ok = false;
  QString where;
  QString error;  // German reason when !ok; a warning when ok (the old file could not be removed)
};
ServiceKeyStore store_service_key(const QString& key, bool allow_file);
// Removes the key from the keyring (when one answers) and the key file. Worker thread.
ServiceKeyStore remove_service_key();

}  // namespace orvel
