/*
 * Holds what commands share in memory, each part behind a mutex of its own. An install claims its
 * key, and its release erases the entry and passes the result on to whoever waits on the claim's
 * outcome. Folder records gather under a normalized text until they are taken, which also forgets
 * them. Lookups compare plain strings, so two spellings of a key count as two keys.
 */
#include "commands/app_state.hpp"

#include <fmt/format.h>

namespace commands {

std::string game_key(std::string_view slug, std::string_view platform) {
    return fmt::format("{}|{}", slug, platform);
}

StopFlag FlagMap::add(const std::string& key) {
    StopFlag flag = StopFlag::create();
    std::lock_guard lock(m_mutex);
    // Assignment, not insertion: a second launch under the key takes the entry over. The replaced
    // flag is not raised, and `raise` by key no longer reaches it.
    m_flags[key] = flag;
    return flag;
}

void FlagMap::remove_if_same(const std::string& key, const StopFlag& flag) {
    std::lock_guard lock(m_mutex);
    auto it = m_flags.find(key);
    if (it != m_flags.end() && it->second == flag) m_flags.erase(it);
}

void FlagMap::raise(const std::string& key) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_flags.find(key); it != m_flags.end()) it->second.raise();
}

std::vector<std::string> FlagMap::keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_flags.size());
    for (const auto& [key, flag] : m_flags) out.push_back(key);
    return out;
}

bool FlagMap::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_flags.contains(key);
}

void InstallFlags::Outcome::set(Result<void> outcome) {
    {
        std::lock_guard lock(m_mutex);
        // The first outcome stays; a later one is dropped, so everyone who waits reads the same
        // result.
        if (m_outcome) return;
        m_outcome = std::move(outcome);
    }
    m_set.notify_all();
}

Result<void> InstallFlags::Outcome::wait() const {
    std::unique_lock lock(m_mutex);
    // The predicate lets a caller that arrives after `set` return at once, and sends a spurious
    // wakeup back to waiting.
    m_set.wait(lock, [this] { return m_outcome.has_value(); });
    return *m_outcome;
}

InstallFlags::Claim InstallFlags::claim(const std::string& key, const std::filesystem::path& folder,
                                        const StopFlag& flag) {
    std::lock_guard lock(m_mutex);
    // An existing entry is left untouched. If flag A claimed the key first, a claim with flag B
    // gets `ours` false along with A's folder and outcome.
    auto [it, added] = m_entries.try_emplace(key);
    Entry& entry = it->second;
    if (added) entry = Entry{flag, InstallFolders::key_of(folder), std::make_shared<Outcome>()};
    return Claim{entry.flag == flag, entry.folder, entry.outcome};
}

void InstallFlags::release(const std::string& key, const StopFlag& flag, Result<void> outcome) {
    std::shared_ptr<Outcome> told;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || !(it->second.flag == flag)) return;
        // Taken out before the erase, so the outcome can be set once the map's lock is free. A
        // claim made in between starts a new entry with a new outcome.
        told = std::move(it->second.outcome);
        m_entries.erase(it);
    }
    told->set(std::move(outcome));
}

void InstallFlags::raise(const std::string& key) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(key); it != m_entries.end()) it->second.flag.raise();
}

std::vector<std::string> InstallFlags::keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& [key, entry] : m_entries) out.push_back(key);
    return out;
}

bool InstallFlags::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

std::string InstallFolders::key_of(const std::filesystem::path& folder) {
    // Works on the text alone: links are not resolved and the folder need not exist. "/games/./a/"
    // becomes "/games/a", while the size test below keeps "/" whole.
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void InstallFolders::planned(const std::filesystem::path& folder,
                             const std::vector<std::string>& paths) {
    std::lock_guard lock(m_mutex);
    m_folders[key_of(folder)].planned.insert(paths.begin(), paths.end());
}

void InstallFolders::created(const std::filesystem::path& folder,
                             std::vector<std::filesystem::path> levels) {
    // Returns before the lookup, which would otherwise add an empty entry for the folder.
    if (levels.empty()) return;
    std::lock_guard lock(m_mutex);
    auto& created = m_folders[key_of(folder)].created;
    // The deepest levels come first, so the new ones (below what existed) go before those kept.
    levels.insert(levels.end(), created.begin(), created.end());
    created = std::move(levels);
}

InstallFolders::Entry InstallFolders::take(const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    auto it = m_folders.find(key_of(folder));
    if (it == m_folders.end()) return {};
    // Moved out and erased under one lock, so a second take of the folder gets an empty entry.
    Entry entry = std::move(it->second);
    m_folders.erase(it);
    return entry;
}

Result<std::string> AppState::token() const {
    std::lock_guard lock(m_token_mutex);
    if (!m_token) return fail("not logged in");
    return *m_token;
}

void AppState::set_token(std::string token) {
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(token);
}

void AppState::clear_token() {
    std::lock_guard lock(m_token_mutex);
    m_token.reset();
}

}  // namespace commands
