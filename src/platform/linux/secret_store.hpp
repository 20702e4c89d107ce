#pragma once

#include "platform/credential_store.hpp"

namespace platform {

// The credential store on the freedesktop Secret Service (GNOME Keyring, KWallet) through
// libsecret: generic entries identified by the attributes "service" and "account", kept in the
// default collection. Every call is a synchronous round trip to the service over D-Bus; a write
// that waits on the system's keyring prompt looks at its stop flag meanwhile.
class SecretStore : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override;
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret,
                       const StopFlag& stop) override;
    Result<void> erase(std::string_view service, std::string_view account) override;
};

}  // namespace platform
