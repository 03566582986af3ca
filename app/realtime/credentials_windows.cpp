// The Windows credential store is part of the system.
namespace orvel {

bool keyring_service_available() { return true; }

}  // namespace orvel
