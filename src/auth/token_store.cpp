/*
 * Reads, writes and erases one session token under a fixed service and account name in the
 * platform's credential store.
 */
#include "auth/token_store.hpp"

#include "common/unicode.hpp"

namespace auth {

std::optional<std::string> load_token(platform::CredentialStore& store) {
    // The outer layer is a failed read, the inner one an absent secret; both count as no token.
    auto secret = store.read(token_service, token_account);
    // A secret that is not text was not written by us and is no token.
    if (!secret || !*secret || !unicode::is_valid_utf8(**secret)) return std::nullopt;
    return std::move(*secret);
}

Result<void> store_token(platform::CredentialStore& store, const std::string& token,
                         const StopFlag& stop) {
    return store.write(token_service, token_account, token, stop);
}

// The lock is held during the write, so stores through one writer run one at a time. After the
// first failure, later calls return that same error without reaching the store.
Result<void> TokenWriter::store(platform::CredentialStore& store, const std::string& token,
                                const StopFlag& stop) {
    std::lock_guard lock(m_mutex);
    if (m_refused) return std::unexpected(*m_refused);
    auto stored = store_token(store, token, stop);
    if (!stored) m_refused = stored.error();
    return stored;
}

// Reports success whatever erase returns.
Result<void> clear_token(platform::CredentialStore& store) {
    (void)store.erase(token_service, token_account);
    return {};
}

}  // namespace auth
