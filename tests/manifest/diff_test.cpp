/*
 * Checks how a manifest's file list is compared with recorded local entries to decide what to
 * fetch and what to delete. Table cases build both lists from small helpers, run the comparison
 * once and match the resulting paths exactly, order and repeats included. Entries to fetch come
 * back as pointers into the manifest, so each test keeps its manifest in a named variable for as
 * long as it reads the plan. The last test covers the lookups by path on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/manifest.hpp"

namespace {

using engine::FileEntry;
using engine::Manifest;
using engine::manifest::diff;

FileEntry file(std::string path, std::string sha, std::uint64_t size = 1) {
    return FileEntry{std::move(path), size, std::move(sha), std::nullopt};
}

Manifest manifest_of(std::vector<FileEntry> files) {
    return Manifest{"g", "1", "pc", "files", std::move(files)};
}

std::vector<std::string> paths(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// Reads through the plan's pointers, so the manifest behind them must still be alive here.
std::vector<std::string> paths(const std::vector<const FileEntry*>& files) {
    std::vector<std::string> out;
    for (const auto* f : files) out.push_back(f->path);
    return out;
}

// The plan points into the manifest it was made from: one made from a temporary manifest would
// point nowhere once that statement ended, so the call must not compile.
template <class M>
concept plannable_from = requires(M&& manifest, const std::vector<FileEntry>& local) {
    diff(std::forward<M>(manifest), local);
};
// Guards the next assertion: if the call were ill-formed for some unrelated reason, the negative
// check alone would still pass.
static_assert(plannable_from<const Manifest&>);
static_assert(!plannable_from<Manifest>);

struct DiffCase {
    const char* name;
    std::vector<FileEntry> manifest;
    std::vector<FileEntry> local;
    std::vector<std::string> fetch;
    std::vector<std::string> remove;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DiffCase; without it a failure would not print the case by name.
void PrintTo(const DiffCase& c, std::ostream* os) {
    *os << c.name;
}

class Diff : public testing::TestWithParam<DiffCase> {};

TEST_P(Diff, PlansFromRecordedDigests) {
    const auto& c = GetParam();
    const Manifest manifest = manifest_of(c.manifest);
    auto plan = diff(manifest, c.local);
    EXPECT_EQ(paths(plan.to_fetch), c.fetch);
    EXPECT_EQ(plan.to_delete, c.remove);
}

// In the first case "a" has H1 on both sides and needs nothing, "b" has no local entry and is
// fetched, and "c" is not in the manifest and is deleted. With local digests H1 then H2 for one
// path, H2 counts: a manifest asking for H2 fetches nothing, one asking for H1 fetches "a".
// GoogleTest needs the case names to be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Diff,
    testing::Values(
        DiffCase{"changed_and_stale",
                 {file("a", "H1"), file("b", "H2")},
                 {file("a", "H1"), file("c", "H3")},
                 {"b"},
                 {"c"}},
        DiffCase{"size_is_never_compared", {file("a", "H1", 10)}, {file("a", "H1", 99)}, {}, {}},
        DiffCase{"empty_local_hash_is_fetched", {file("a", "H1")}, {file("a", "")}, {"a"}, {}},
        DiffCase{"both_hashes_empty", {file("a", "")}, {file("a", "")}, {}, {}},
        DiffCase{"later_local_entry_wins",
                 {file("a", "H2")},
                 {file("a", "H1"), file("a", "H2")},
                 {},
                 {}},
        DiffCase{"later_local_entry_wins_against",
                 {file("a", "H1")},
                 {file("a", "H1"), file("a", "H2")},
                 {"a"},
                 {}},
        DiffCase{"manifest_duplicate_taken_twice",
                 {file("a", "H1"), file("a", "H1")},
                 {},
                 {"a", "a"},
                 {}},
        DiffCase{"hash_case_matters", {file("a", "ab12")}, {file("a", "AB12")}, {"a"}, {}},
        DiffCase{"paths_compared_as_text",
                 {file("d/a", "H")},
                 {file("d\\a", "H"), file("./d/a", "H"), file("d/a", "H")},
                 {},
                 {"d\\a", "./d/a"}},
        DiffCase{"local_duplicate_stale_taken_twice",
                 {},
                 {file("x", "H"), file("x", "H")},
                 {},
                 {"x", "x"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Diff, FetchedEntriesKeepTheirPatchesAndManifestOrder) {
    FileEntry b = file("b", "new");
    b.deltas = std::vector<engine::DeltaEntry>{{"old", "patches/b", 5}};
    const Manifest manifest = manifest_of({file("c", "1"), b, file("a", "2")});
    auto plan = diff(manifest, {});
    // The order c, b, a is the manifest's, not a sorted one, which also makes index 1 below the
    // entry with the patch.
    ASSERT_EQ(paths(plan.to_fetch), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_TRUE(plan.to_fetch[1]->deltas);
    EXPECT_EQ(plan.to_fetch[1]->deltas->at(0).patchUrl, "patches/b");
}

// Five entries hold three distinct paths. The map keeps the last digest of each, "3" for "a" and
// "5" for "c", while the filtered list drops "b" and keeps both copies of the others in their
// original order.
TEST(Lookups, LaterEntryWinsAndOutsideKeepsDuplicates) {
    std::vector<FileEntry> files{file("a", "1"), file("b", "2"), file("a", "3"), file("c", "4"),
                                 file("c", "5")};
    EXPECT_EQ(engine::manifest::hash_by_path(files).at("a"), "3");
    EXPECT_EQ(engine::manifest::hash_by_path(files).at("c"), "5");
    EXPECT_EQ(engine::manifest::path_set(files).size(), 3u);
    auto outside = engine::manifest::entries_outside(files, {"b"});
    EXPECT_EQ(paths(outside), (std::vector<std::string>{"a", "a", "c", "c"}));
}

}  // namespace
