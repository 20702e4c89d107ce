#pragma once

// The session token between runs: one entry of the system credential store, service
// "qmx-launcher", account "token". The token is never written anywhere else.

#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/credential_store.hpp"

namespace auth {

inline constexpr std::string_view token_service = "qmx-launcher";
inline constexpr std::string_view token_account = "token";

// The stored token; nothing when there is none, the store cannot be read or the secret is not
// UTF-8 text.
std::optional<std::string> load_token(platform::CredentialStore& store);
// Creates or replaces the entry; fails with the store's error text ("cancelled" once `stop` is
// raised while the store waits on the member).
Result<void> store_token(platform::CredentialStore& store, const std::string& token,
                         const StopFlag& stop);
// Deletes the entry. A failed deletion, a missing entry included, counts as success: the store
// offers no separate step of opening the entry, so this cannot fail.
Result<void> clear_token(platform::CredentialStore& store);

// The process's writes of the token. A store may answer a write with the system's keyring prompt,
// which waits on the member: writes go one at a time, and once one has failed (the prompt
// cancelled, no keyring to be had) no later one reaches the store in this process, so the member
// is asked once. Each later write fails with that first failure's text.
class TokenWriter {
  public:
    Result<void> store(platform::CredentialStore& store, const std::string& token,
                       const StopFlag& stop);

  private:
    std::mutex m_mutex;  // held across the write: the next one waits for its outcome
    std::optional<Error> m_refused;
};

}  // namespace auth
