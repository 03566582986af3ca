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

struct KeyStoreResult {
  bool ok = false;                 // the key is stored
  bool keyring_available = false;  // a keyring service answered (false: none installed or running)
  QString error;                   // German reason when !ok
};

// True when a keyring service can be reached (on Linux: a secret service or KWallet on the session bus).
bool keyring_service_available();

// Stores the key in the keyring (an empty key removes the entry). Never falls back to a plain file.
KeyStoreResult store_dashscope_api_key(const QString& key, int timeout_ms = 10000);

}  // namespace orvel
