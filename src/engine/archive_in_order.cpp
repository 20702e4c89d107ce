/*
 * Reads an archive once in entry order, either to list the places of its files or to unpack it.
 * For unpacking, the Reader on the calling thread pushes its byte stream into a Handoff, which
 * feeds Writer::consume; the files are taken from the Writer only after both sides have ended
 * without an error.
 */
#include "engine/archive_in_order.hpp"

#include <utility>

#include "engine/archive_stream.hpp"
#include "engine/handoff.hpp"

namespace engine::archive {

namespace fs = std::filesystem;

Result<std::vector<std::string>> file_places(const Source& source, const Rules& rules) {
    std::vector<std::string> places;
    auto a = open_archive(source, rules, header_block_size);
    // An archive that cannot be opened gives an empty list here, not an error; unpack_in_order is
    // the one that reports it.
    if (!a) return places;
    Reader reader(a->get(), rules, nullptr);
    for (;;) {
        auto entry = reader.next();
        if (!entry && entry.error().is_cancelled()) return std::unexpected(entry.error());
        if (!entry || !*entry) break;
        auto checked = reader.check(**entry);
        QMX_TRY(checked);
        if (*checked && (*checked)->entry.kind == Kind::file)
            places.push_back(std::move((*checked)->place.path));
    }
    return places;
}

Result<std::vector<FileEntry>> unpack_in_order(const Source& source, const fs::path& folder,
                                               paths::Fd base, const Rules& rules,
                                               const Watch& watch) {
    auto a = open_archive(source, rules);
    QMX_TRY(a);
    Writer writer(folder, std::move(base), rules, watch);
    Result<void> read;
    Result<void> written;
    {
        Handoff handoff([&writer](std::string_view bytes) { return writer.consume(bytes); });
        read = Reader(a->get(), rules, [&handoff](std::string_view bytes) {
                   return handoff.push(bytes);
               }).run();
        // What was read before a failure is still placed, exactly as if one thread did both.
        written = handoff.finish();
    }
    // The handoff's scope has ended by now. A failure on either side may leave a file half
    // written, and abort removes it.
    if (!written || !read) writer.abort();
    // An earlier entry's failure on the writing side comes first.
    QMX_TRY(written);
    QMX_TRY(read);
    return writer.take_files();
}

}  // namespace engine::archive
