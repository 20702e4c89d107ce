/*
 * Turns the install journal into text and back, and folds its lines into a file list. read_journal
 * loads the text and leaves the parsing to parse_journal, which expects the shape the two
 * journal_line overloads write: the game first, then files, each line closed by a line break.
 * with_journal applies parsed lines in their order, so a later line overrides an earlier one.
 */
#include "install/journal.hpp"

#include <unordered_map>

#include "install/records.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> parse_line(std::string_view line) {
    auto value = json::read<T>(line);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::optional<Journal> parse_journal(std::string_view text) {
    Journal journal;
    std::size_t at = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;  // an unfinished last line: torn by a crash
        const std::string_view line = text.substr(at, end - at);
        if (first) {
            auto game = parse_line<JournalGame>(line);
            if (!game) return std::nullopt;
            journal.game = std::move(*game);
            first = false;
        } else {
            auto entry = parse_line<JournalLine>(line);
            // Lines after the damaged one are dropped too, even if they would parse.
            if (!entry) break;
            journal.lines.push_back(std::move(*entry));
        }
        at = end + 1;
    }
    // Not one finished line, as with empty text, so no game is known.
    if (first) return std::nullopt;
    return journal;
}

std::optional<Journal> read_journal(const fs::path& folder) {
    auto text = read_whole_file(folder / journal_file_name);
    if (!text) return std::nullopt;
    return parse_journal(*text);
}

std::string journal_line(const JournalGame& game) {
    return json::write(game) + "\n";
}

std::string journal_line(const JournalLine& line) {
    return json::write(line) + "\n";
}

std::vector<engine::FileEntry> with_journal(std::vector<engine::FileEntry> base,
                                            const std::vector<JournalLine>& lines) {
    if (lines.empty()) return base;
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(base.size() + lines.size());
    for (std::size_t i = 0; i < base.size(); ++i) at.insert_or_assign(base[i].path, i);
    for (const auto& line : lines) {
        // base.size() is the index that push_back gives the new entry: with 3 entries a new path
        // maps to 3, and a second line for that path then updates entry 3 instead of adding a
        // duplicate.
        auto [it, added] = at.try_emplace(line.path, base.size());
        if (added) {
            base.push_back({line.path, line.size, line.sha256, std::nullopt});
            continue;
        }
        // The last entry of a path is the one that counts when a list names it twice.
        auto& entry = base[it->second];
        entry.size = line.size;
        entry.sha256 = line.sha256;
        entry.deltas.reset();
    }
    return base;
}

}  // namespace install
