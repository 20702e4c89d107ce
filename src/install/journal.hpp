#pragma once

// The install journal: what an install has put in place since the install state file was last
// written whole. Rewriting the state file at every checkpoint would cost more with every file
// already done, so between those rewrites each checkpoint only appends lines here, with one data
// sync. The file ".qmx-journal" lies beside the state file and holds one compact JSON object per
// line: first the game it belongs to, then one line per file in place (its path, size, digest, and
// whether the launcher itself wrote it). A line is written only after its file is in place with
// that digest, so a line proves what the file held then. A crash may leave the last line torn:
// reading stops at the first line that is unfinished or does not parse, and what came before
// counts.
//
// The journal is an addition to the state file and the record of written files, never a
// replacement: older launchers that know only those two files still read them as before.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/manifest.hpp"
#include "install/records.hpp"
#include "json/record.hpp"

namespace install {

// The first line: the game (slug and platform) whose install writes the journal.
struct JournalGame {
    std::string slug;
    std::string platform;

    static constexpr auto json_fields() {
        return std::tuple{json::required("slug", &JournalGame::slug),
                          json::required("platform", &JournalGame::platform)};
    }
};

// Every later line: one file in place.
struct JournalLine {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool written = false;  // the launcher placed these bytes itself

    static constexpr auto json_fields() {
        return std::tuple{json::required("path", &JournalLine::path),
                          json::required("size", &JournalLine::size),
                          json::required("sha256", &JournalLine::sha256),
                          json::required("written", &JournalLine::written)};
    }
};

struct Journal {
    JournalGame game;
    std::vector<JournalLine> lines;
};

// The journal in its text form; none when not even the first line is whole and readable.
std::optional<Journal> parse_journal(std::string_view text);
// The journal of the folder; none when it is missing, unreadable or damaged from its first line.
std::optional<Journal> read_journal(const std::filesystem::path& folder);

// One line of the journal text, with its line break.
std::string journal_line(const JournalGame& game);
std::string journal_line(const JournalLine& line);

// `base` with the journal's lines laid over it: an entry whose path a line names (compared as
// exact text) takes the line's size and digest in its place, the last such line winning; lines of
// paths that `base` does not hold are added at the end in their order.
std::vector<engine::FileEntry> with_journal(std::vector<engine::FileEntry> base,
                                            const std::vector<JournalLine>& lines);

}  // namespace install
