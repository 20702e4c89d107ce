#pragma once

// The session token between runs: one entry of the system credential store, service
// "qmx-launcher", account "token". The token is never written anywhere else.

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
// Creates or replaces the entry; fails with the store's error text.
Result<void> store_token(platform::CredentialStore& store, const std::string& token);
// Deletes the entry. A failed deletion, a missing entry included, counts as success: the store
// offers no separate step of opening the entry, so this cannot fail.
Result<void> clear_token(platform::CredentialStore& store);

}  // namespace auth
