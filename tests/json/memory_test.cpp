// What reading a record costs in memory, counted by this program's own operator new: a value the
// record does not declare must not be kept however large it is, and a declared one costs about
// what the record keeps of it.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "api/records.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    const std::size_t now = live_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n) {
    return counted(std::malloc(n == 0 ? 1 : n));
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

namespace {

// The most the heap held during `read` above what it held before, and what it still holds for
// the result after.
struct Cost {
    std::size_t peak = 0;
    std::size_t kept = 0;
};

template <class T>
Cost cost_of_reading(const std::string& text) {
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    auto record = json::read<T>(text);
    EXPECT_TRUE(record) << record.error().message;
    return {peak_bytes.load() - before, live_bytes.load() - before};
}

constexpr const char* six_keys =
    R"("slug":"s","title":"T","requiredTier":5,"version":"1.0","distribution":"files","unlocked":true)";

std::string repeated(std::string_view item, std::size_t times) {
    std::string out;
    out.reserve(times * (item.size() + 1));
    for (std::size_t i = 0; i < times; ++i) {
        if (i > 0) out += ',';
        out += item;
    }
    return out;
}

TEST(RecordMemory, UndeclaredValuesAreNotKeptWhateverTheirSize) {
    // About 8 MB of text each, under keys no record declares, beside two small files.
    const std::string zeros = "[" + repeated("0", 4'000'000) + "]";
    const std::string objects = "[" + repeated(R"({"a":1,"b":[true,null],"c":"x"})", 250'000) + "]";
    const std::string nested = "[" + repeated(R"({"a":[[1,[2]],{"b":[3]}]})", 360'000) + "]";
    const std::string files =
        R"("files":[{"path":"a","size":1,"sha256":"h"},{"path":"b","size":2,"sha256":"h"}])";
    struct Case {
        const char* name;
        std::string text;
        std::size_t (*read)(const std::string&);
    };
    auto manifest = [](const std::string& text) {
        return cost_of_reading<engine::Manifest>(text).peak;
    };
    auto me = [](const std::string& text) { return cost_of_reading<api::Me>(text).peak; };
    auto game = [](const std::string& text) { return cost_of_reading<api::Game>(text).peak; };
    const Case cases[] = {
        {"manifest with a junk array",
         R"({"game":"g","version":"1","platform":"pc","distribution":"files",)" + files +
             R"(,"junk":)" + zeros + "}",
         manifest},
        {"member with junk objects, twice",
         R"({"userId":1,"x":)" + objects + R"(,"name":"Ann","x":)" + objects + R"(,"tier":3})", me},
        {"catalog entry with nested junk",
         "{" + std::string(six_keys) + R"(,"pending":{"version":"2","unlockTier":1,"n":)" + nested +
             "}}",
         game},
    };
    for (const auto& c : cases) {
        // A few small allocations for the records and the parser; nothing that grows with the
        // text, which alone is over 8 MB in the cases with junk.
        EXPECT_LT(c.read(c.text), 64u * 1024) << c.name << " (" << c.text.size() << " bytes)";
    }
}

TEST(RecordMemory, ManyDeclaredEntriesCostAboutWhatTheRecordKeeps) {
    std::string text = R"({"game":"g","version":"1","platform":"pc","distribution":"files",)"
                       R"("files":[)";
    constexpr std::size_t entries = 200'000;
    for (std::size_t i = 0; i < entries; ++i) {
        if (i > 0) text += ',';
        text +=
            fmt::format(R"({{"path":"data/{:02}/{:03}/file{}.bin","size":{},"sha256":"{:064x}"}})",
                        i % 16, i % 97, i, i * 4096, i);
    }
    text += "]}";
    const Cost cost = cost_of_reading<engine::Manifest>(text);
    // The list grows by doubling while it is read, then gives back what it does not need; a tree
    // of the whole document beside the records would take more than twice what they keep.
    EXPECT_LT(cost.peak, 2 * cost.kept) << "peak " << cost.peak << ", kept " << cost.kept;
}

}  // namespace
