// The fake service speaks real HTTPS; these tests talk to it with libcurl the way the launcher
// does, and check the parts other tests rely on: Range, the bundle framing, patches, the token,
// the request log and faults.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "../support/wait_until.hpp"
#include "fake_service.hpp"

namespace {

using Json = nlohmann::json;

// What one transfer left behind. When curl fails, code tells why, and body and headers keep
// whatever arrived before the failure; status stays 0 if no response came at all.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

struct Call {
    std::string url;
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    bool follow = false;
};

// Runs one blocking request on a fresh handle, so no connection, cookie or option carries over
// between calls. It takes only the certificate file and the call, not the service, so a thread can
// use it while the service is being destroyed.
Reply perform(const std::string& ca_file, const Call& c) {
    Reply r;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& x : c.headers) list = curl_slist_append(list, x.c_str());
    // The unary plus turns the lambda into a plain function pointer, which curl's variadic setopt
    // needs. Returning fewer bytes than were handed in would make curl abort the transfer.
    auto sink = +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
    };
    curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
    // Trusts the service's own authority, so certificate checks stay on and a bad certificate
    // fails the call.
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, sink);
    // With follow set, this gathers the headers of every response in the redirect chain, not just
    // the last.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, c.follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Bounds a request that never finishes. The stall test relies on this being longer than its
    // own ten-second limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    if (c.method == "POST" && c.body.empty()) {
        // A bodiless POST without Content-Length, as some clients send it.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    } else if (c.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so the body must live until the transfer ends;
        // c does. The explicit size below lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    }
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to this list during the transfer, so it may be freed only now.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
}

Reply perform(const fake::FakeService& svc, const Call& c) {
    return perform(svc.ca_file(), c);
}

Reply fetch(const fake::FakeService& svc, const std::string& url,
            std::vector<std::string> headers = {}) {
    return perform(svc, {url, "GET", "", std::move(headers), false});
}

std::string bearer(const fake::FakeService& svc) {
    return "Authorization: Bearer " + svc.token();
}

// Gives each test its own running service with game g in two versions, 1.0 and 1.1. Since the
// fixture is built anew for each test, request logs, faults and tokens never leak from one to the
// next.
class FakeServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A large, a small and an empty file. Tests address them by index: 0 for ranges, patches
        // and cuts, 1 for the bundle, 2 for the unchanged and empty case.
        old_files = fake::generate_files({300000, 5000, 0}, 7);
        new_files = fake::mutate_files(old_files, 8);
        new_files[2] = old_files[2];  // one file stays the same between versions
        ASSERT_TRUE(svc.add_game({"g", "pc", "1.0", "files", "G", old_files}));
        ASSERT_TRUE(svc.add_game({"g", "pc", "1.1", "files", "G", new_files}));
    }

    // Sends no token unless the caller passes the header, so tests can also see the refusal.
    Reply get(const std::string& endpoint, std::vector<std::string> headers = {}) {
        return perform(svc, {svc.api_base() + endpoint, "GET", "", std::move(headers), false});
    }
    // Reads the token at call time, so it follows a later set_token. Pass auth as false to leave
    // it out.
    Reply post(const std::string& endpoint, const std::string& body, bool auth = true) {
        std::vector<std::string> h{"Content-Type: application/json"};
        if (auth) h.push_back(bearer(svc));
        return perform(svc, {svc.api_base() + endpoint, "POST", body, h, false});
    }
    // Asks the service to sign a single key, either a file's path or a patch's key from the
    // manifest, and returns the full storage address. A key absent from the answer gives a JSON
    // null, whose conversion to a string throws and fails the test. The call itself also lands in
    // the request log.
    std::string url_of(const std::string& key) {
        auto r = post("/sign", Json{{"game", "g"}, {"paths", {key}}, {"platform", "pc"}}.dump());
        return Json::parse(r.body)["urls"][key];
    }

    fake::FakeService svc;
    std::vector<fake::FileData> old_files, new_files;
};

TEST_F(FakeServiceTest, TokenIsCheckedAndRequestsAreLogged) {
    auto denied = get("/me");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(Json::parse(denied.body)["data"]["status"], 401);
    EXPECT_EQ(get("/me", {"Authorization: Bearer wrong"}).status, 401);
    EXPECT_EQ(get("/library?platform=p+c%26x", {bearer(svc)}).status, 200);

    auto log = svc.requests();
    // An assert, not an expect, because the lines below index the log. Refused requests are logged
    // too, so all three are here.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].header("authorization").has_value());
    EXPECT_EQ(log[1].header("Authorization"), "Bearer wrong");
    EXPECT_EQ(log[2].endpoint(), "/library");
    // The log keeps the query as sent, while param decodes it: the plus becomes a space and %26 an
    // ampersand, so an encoded ampersand does not split the value.
    EXPECT_EQ(log[2].query, "platform=p+c%26x");
    EXPECT_EQ(log[2].param("platform"), "p c&x");
    EXPECT_EQ(svc.count("/me"), 2u);

    svc.set_token("other");
    EXPECT_EQ(get("/me", {"Authorization: Bearer other"}).status, 200);
    svc.clear_requests();
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(FakeServiceTest, StorageHonoursRangeAndSignature) {
    const std::string& bytes = new_files[0].bytes;
    std::string url = url_of(new_files[0].path);

    auto whole = fetch(svc, url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);

    auto tail = fetch(svc, url, {"Range: bytes=1000-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, bytes.substr(1000));
    // The last position in Content-Range is inclusive, hence size - 1: a file of 300000 bytes
    // would give 1000-299999/300000.
    EXPECT_NE(tail.headers.find(
                  fmt::format("Content-Range: bytes 1000-{}/{}", bytes.size() - 1, bytes.size())),
              std::string::npos);

    // Positions count from 0, so a range starting at the file's size is the first one that holds
    // no byte. A client that resumes an already complete file meets this answer.
    auto past = fetch(svc, url, {fmt::format("Range: bytes={}-", bytes.size())});
    EXPECT_EQ(past.status, 416);

    std::string forged = url;
    // Changes the last character whatever it was: 0 becomes 1 and anything else becomes 0. The
    // address stays well formed but no longer matches its signature.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(fetch(svc, forged).status, 403);
    // Storage needs no bearer token, and never asks for one.
    EXPECT_FALSE(svc.requests().back().header("Authorization").has_value());
}

TEST_F(FakeServiceTest, BundleStreamsFramesForKnownPaths) {
    auto r = post("/bundle", Json{{"game", "g"},
                                  {"paths", {new_files[1].path, "missing", new_files[2].path}},
                                  {"platform", "pc"}}
                                 .dump());
    ASSERT_EQ(r.status, 200);
    std::vector<std::pair<std::string, std::string>> frames;
    std::size_t at = 0;
    // Reads n bytes as a big-endian number and moves at past them; 00 00 01 02 gives 258. The
    // checked at() throws on a body that ends early instead of reading beyond it.
    auto be = [&](int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(r.body.at(at++));
        return v;
    };
    // Each frame is a 4-byte path length, the path, an 8-byte content size and the content. A path
    // length of 0 ends the bundle, so an empty file, which has a path but size 0, does not.
    for (;;) {
        auto len = be(4);
        if (len == 0) break;
        std::string path = r.body.substr(at, len);
        at += len;
        auto size = be(8);
        frames.emplace_back(path, r.body.substr(at, size));
        at += size;
    }
    // Nothing may follow the end mark.
    EXPECT_EQ(at, r.body.size());
    // The unknown path is left out without failing the request, and the known ones keep the order
    // in which they were asked for.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, new_files[1].path);
    EXPECT_EQ(frames[0].second, new_files[1].bytes);
    EXPECT_EQ(frames[1].first, new_files[2].path);
    EXPECT_EQ(frames[1].second, "");
}

TEST_F(FakeServiceTest, PatchRebuildsNewFileFromOld) {
    auto manifest = Json::parse(get("/manifest?game=g&platform=pc", {bearer(svc)}).body);
    const auto& entry = manifest["files"][0];
    EXPECT_EQ(entry["sha256"], fake::sha256_hex(new_files[0].bytes));
    ASSERT_EQ(entry["deltas"].size(), 1u);
    // A patch only fits the exact bytes it was made from, so the manifest names the old content by
    // hash, not by version.
    EXPECT_EQ(entry["deltas"][0]["fromSha256"], fake::sha256_hex(old_files[0].bytes));
    // The empty file did not change, so it offers no patch.
    EXPECT_FALSE(manifest["files"][2].contains("deltas"));

    // Patches lie in storage beside the files, so their keys are signed and fetched in the same
    // way.
    auto patch = fetch(svc, url_of(entry["deltas"][0]["patchUrl"])).body;
    EXPECT_EQ(patch.size(), entry["deltas"][0]["patchSize"]);
    EXPECT_LT(patch.size(), new_files[0].bytes.size() / 4);

    ZSTD_DCtx* d = ZSTD_createDCtx();
    // The decoder refuses windows above 128 MiB by default; 31 lifts that limit so a patch may
    // reach far back into a large old file.
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31)));
    const auto& ref = old_files[0].bytes;
    // The old file serves as the frame's history. zstd keeps only a reference and uses it for the
    // next frame alone, so it must be set before decoding, and ref must outlive the call.
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_refPrefix(d, ref.data(), ref.size())));
    // The spare 16 bytes let a result that is too long show up as a mismatch rather than as a full
    // buffer.
    std::string out(new_files[0].bytes.size() + 16, '\0');
    ZSTD_inBuffer in{patch.data(), patch.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &ob, &in);
    ZSTD_freeDCtx(d);
    // Zero means the frame is fully decoded and flushed; a positive value means more input or room
    // is needed. The context is freed first, so a failed assert does not leak it.
    ASSERT_EQ(rc, 0u) << ZSTD_getErrorName(rc);
    out.resize(ob.pos);
    EXPECT_EQ(out, new_files[0].bytes);
}

// A few changed bytes in a large file make a small patch: the matches lie far back in the old
// file, which only long-distance matching finds.
TEST(FakePatch, LargeFileWithFewChangesMakesASmallPatch) {
    std::string old_bytes(16 * 1024 * 1024, '\0');
    // Any nonzero start works, but from 0 the shifts and xors below would yield 0 forever. A fixed
    // one keeps the data the same on each run.
    std::uint64_t x = 88172645463325252ULL;
    // Fills the file with pseudo-random words that hardly compress on their own, so a small patch
    // can come only from matches with the old file. The size is a multiple of 8, so the last copy
    // ends exactly at the end.
    for (std::size_t at = 0; at < old_bytes.size(); at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(old_bytes.data() + at, &x, 8);
    }
    auto new_bytes = fake::mutate_files({{"big.bin", old_bytes}}, 3)[0].bytes;
    auto patch = fake::make_patch(old_bytes, new_bytes);
    ASSERT_TRUE(patch) << patch.error().message;
    // 64 KiB is 1/256 of the 16 MiB file.
    EXPECT_LT(patch->size(), 64u * 1024) << "patch of " << patch->size() << " bytes";

    ZSTD_DCtx* d = ZSTD_createDCtx();
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31)));
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_refPrefix(d, old_bytes.data(), old_bytes.size())));
    std::string out(new_bytes.size() + 16, '\0');
    ZSTD_inBuffer in{patch->data(), patch->size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &ob, &in);
    ZSTD_freeDCtx(d);
    ASSERT_EQ(rc, 0u) << ZSTD_getErrorName(rc);
    out.resize(ob.pos);
    // Compared as a bool so that a failure does not print two 16 MiB strings.
    EXPECT_TRUE(out == new_bytes);
}

TEST_F(FakeServiceTest, FaultsRefuseCutAndRedirect) {
    // The trailing 1 is how many requests the fault hits: the first call is refused and the second
    // gets the normal answer.
    svc.add_fault("/me", fake::Fault::refuse(503, 1));
    EXPECT_EQ(get("/me", {bearer(svc)}).status, 503);
    EXPECT_EQ(get("/me", {bearer(svc)}).status, 200);

    std::string url = url_of(new_files[0].path);
    svc.add_fault(svc.file_key("g", "pc", new_files[0].path), fake::Fault::cut_after(1000, 1));
    auto cut = fetch(svc, url);
    // curl reports the early end as an error, yet the bytes that did arrive stay in the body, as a
    // resuming client would find them.
    EXPECT_NE(cut.code, CURLE_OK);
    EXPECT_EQ(cut.body.size(), 1000u);

    // This fault waits for a request with a Range header: the plain fetch passes and leaves it in
    // place, and the ranged one then uses it up.
    svc.add_fault("/storage", fake::Fault::refuse_resume(1));
    EXPECT_EQ(fetch(svc, url).status, 200);
    EXPECT_EQ(fetch(svc, url, {"Range: bytes=5-"}).status, 416);

    svc.add_fault("/storage", fake::Fault::corrupt_at(7, 1));
    auto wrong = fetch(svc, url);
    // The length is right and the transfer succeeds, so only a check of the content can notice the
    // damage.
    EXPECT_EQ(wrong.body.size(), new_files[0].bytes.size());
    EXPECT_NE(wrong.body[7], new_files[0].bytes[7]);
    EXPECT_EQ(wrong.body.substr(8), new_files[0].bytes.substr(8));

    svc.add_fault("/me", fake::Fault::redirect_to_other_host());
    // Clears the earlier traffic so that the two hops below are entries 0 and 1.
    svc.clear_requests();
    auto moved = perform(svc, {svc.api_base() + "/me", "GET", "", {bearer(svc)}, true});
    auto log = svc.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].header("Authorization").has_value());
    EXPECT_EQ(log[1].listener, 1);
    EXPECT_EQ(log[1].header("Host"), svc.other_host());
    // curl drops an Authorization header set by the caller when a redirect leads to another host.
    // The second hop therefore arrives without the token and ends in 401.
    EXPECT_FALSE(log[1].header("Authorization").has_value());
    EXPECT_EQ(moved.status, 401);

    // A count of -1 keeps the fault in force for each hop, so curl gives up at the limit of 10
    // redirects set in perform.
    svc.add_fault("/calendar", fake::Fault::redirect_to_self(-1));
    auto loop = perform(svc, {svc.api_base() + "/calendar", "GET", "", {bearer(svc)}, true});
    EXPECT_EQ(loop.code, CURLE_TOO_MANY_REDIRECTS);
}

// A fault that changes how a body's bytes go out, not which, leaves an empty file's answer whole:
// its length is still there for the client to see the end of it.
TEST_F(FakeServiceTest, FaultsOnTheWayOfTheBytesStillEndAnEmptyBody) {
    ASSERT_TRUE(new_files[2].bytes.empty());
    const std::string url = url_of(new_files[2].path);
    // An empty file has no byte 0 to corrupt and nothing to trickle, so both faults must leave a
    // normal, finished answer. A missing end would show as a curl error after the timeout.
    for (const auto& [name, fault] : {std::pair{"trickle", fake::Fault::trickle(1024, 10, 1)},
                                      std::pair{"corrupt", fake::Fault::corrupt_at(0, 1)}}) {
        svc.add_fault("/storage", fault);
        auto reply = fetch(svc, url);
        EXPECT_EQ(reply.code, CURLE_OK) << name;
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.body, "") << name;
    }
}

TEST_F(FakeServiceTest, LauncherUpdateDocumentAndPackage) {
    // Before set_update there is nothing to offer, which is an empty 204 and not an error. No
    // token is sent in this test.
    auto none = get("/launcher/latest");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");

    svc.set_update("0.9.0", "Faster installs", "package-bytes", "c2lnbmF0dXJl");
    auto doc = Json::parse(get("/launcher/latest").body);
    EXPECT_EQ(doc["version"], "0.9.0");
    EXPECT_EQ(doc["notes"], "Faster installs");
    const auto& entry = doc["platforms"]["darwin-x86_64"];
    EXPECT_EQ(entry["signature"], "c2lnbmF0dXJl");
    // The portable entry is a bare address, while the platform entry is an object with address and
    // signature; both lead to the same package.
    EXPECT_EQ(doc["portable"]["darwin-x86_64"], entry["url"]);
    EXPECT_EQ(fetch(svc, entry["url"]).body, "package-bytes");
}

TEST(FakeServiceStall, StallHoldsBodyUntilReleasedAndNeverBlocksShutdown) {
    auto start = std::chrono::steady_clock::now();
    // Declared outside the block because it is joined only after the service is gone.
    std::thread abandoned;
    {
        fake::FakeService svc;
        svc.add_fault("/me", fake::Fault::stall_after(10));
        // perform blocks, so the request needs its own thread while this one waits for the stall
        // and releases it.
        std::thread released([&] {
            auto r = fetch(svc, svc.api_base() + "/me", {bearer(svc)});
            EXPECT_EQ(r.code, CURLE_OK);
            EXPECT_EQ(Json::parse(r.body)["name"], "Test Member");
        });
        // Released whatever the wait's outcome, so that a failure cannot leave the request hanging.
        EXPECT_TRUE(wait_until([&] { return svc.stalls_waiting() > 0; }, std::chrono::seconds(30)))
            << "the request never reached its stall";
        svc.release_stalls();
        // Joined before the second request starts, so the count of 2 awaited below can only mean
        // that the abandoned one has arrived.
        released.join();

        // A stalled answer that is never released must not hold up the destructor.
        Call call{svc.api_base() + "/me", "GET", "", {bearer(svc)}, false};
        // Copied, as is the call, because the thread goes on running while svc is destroyed at the
        // end of the block.
        std::string ca = svc.ca_file();
        abandoned = std::thread([call, ca] { EXPECT_NE(perform(ca, call).code, CURLE_OK); });
        EXPECT_TRUE(wait_until([&] { return svc.count("/me") >= 2; }, std::chrono::seconds(30)))
            << "the abandoned request never reached the service";
    }
    abandoned.join();
    // Must stay below the 20-second timeout in perform. If the destructor waited for the stalled
    // client, that timeout would free it and the other checks could still pass; only the elapsed
    // time tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FakeServicePairing, PendingThenPaired) {
    fake::FakeService svc;
    // Two polls answer pending, and the third hands over the token.
    svc.set_pairing(2, "paired-token");
    auto call = [&](const std::string& ep, const std::string& body) {
        return Json::parse(perform(svc, {svc.api_base() + ep, "POST", body, {}, false}).body);
    };
    // An empty body takes the branch of perform that sends a POST without Content-Length.
    EXPECT_FALSE(call("/session/start", "")["code"].get<std::string>().empty());
    EXPECT_EQ(call("/session/poll", R"({"code":"c"})")["status"], "pending");
    EXPECT_EQ(call("/session/poll", R"({"code":"c"})")["status"], "pending");
    auto done = call("/session/poll", R"({"code":"c"})");
    EXPECT_EQ(done["status"], "paired");
    EXPECT_EQ(done["token"], "paired-token");
    // The token handed out by pairing must also be accepted as a bearer token.
    auto me = fetch(svc, svc.api_base() + "/me", {"Authorization: Bearer paired-token"});
    EXPECT_EQ(me.status, 200);
}

// The address the launcher opens in the browser while it waits is a page that says the sign-in
// is confirmed; the site root without a pairing code stays unknown.
TEST(FakeServicePairing, PairingAddressAnswersAConfirmationPage) {
    fake::FakeService svc;
    auto page = fetch(svc, svc.root_url() + "/?qmx_pair=AB12CD");
    EXPECT_EQ(page.status, 200);
    // Matches only the start of the value, so a charset after it is allowed.
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos) << page.headers;
    EXPECT_NE(page.body.find("<h1>Sign-in confirmed</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("return to the launcher"), std::string::npos) << page.body;
    EXPECT_EQ(fetch(svc, svc.root_url() + "/").status, 404);
    EXPECT_EQ(fetch(svc, svc.root_url() + "/?other=1").status, 404);
}

}  // namespace

// The archives served to the launcher (deflate zip) and to the standard tools in the benchmark
// (stored zip, tar) hold exactly the files given, in order, nested paths and an empty file
// included.
TEST(FakeArchive, EveryFormatReadsBackToTheFilesGiven) {
    // The prefix puts the generated files two folders deep, and the empty one sits in the middle,
    // where a wrong size would upset the entry after it.
    std::vector<fake::FileData> files = fake::generate_files({70000, 0, 5}, 9, "game/sub/f");
    files.push_back({"top.txt", "top level"});
    for (auto format : {fake::ArchiveFormat::zip_deflate, fake::ArchiveFormat::zip_stored,
                        fake::ArchiveFormat::tar}) {
        SCOPED_TRACE(static_cast<int>(format));
        auto bytes = fake::make_archive(files, format);
        ASSERT_TRUE(bytes) << bytes.error().message;
        archive* a = archive_read_new();
        archive_read_support_format_all(a);
        ASSERT_EQ(archive_read_open_memory(a, bytes->data(), bytes->size()), ARCHIVE_OK);
        std::vector<fake::FileData> read;
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            // The buffer takes its size from the entry's header, so each format must record the
            // length there.
            std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
            ASSERT_EQ(archive_read_data(a, content.data(), content.size()),
                      static_cast<la_ssize_t>(content.size()));
            // The path belongs to the entry, which the next header overwrites, so it is copied
            // into a string here.
            read.push_back({archive_entry_pathname(e), std::move(content)});
        }
        archive_read_free(a);
        // The loop also stops on a read error; a damaged archive then shows up here as missing
        // files.
        ASSERT_EQ(read.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(read[i].path, files[i].path);
            EXPECT_EQ(read[i].bytes, files[i].bytes);
        }
    }
}
