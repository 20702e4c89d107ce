#include "commands/app_state.hpp"

#include <fmt/format.h>

namespace commands {

std::string game_key(std::string_view slug, std::string_view platform) {
    return fmt::format("{}|{}", slug, platform);
}

StopFlag FlagMap::add(const std::string& key) {
    StopFlag flag = StopFlag::create();
    std::lock_guard lock(m_mutex);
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

std::string InstallFolders::key_of(const std::filesystem::path& folder) {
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
