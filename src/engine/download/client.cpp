#include "engine/download/client.hpp"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "engine/download/http_text.hpp"
#include "http/client.hpp"

namespace engine::download {
namespace {

// How often a waiting client looks at the stop flag when no data arrives.
constexpr int stop_poll_ms = 100;
// Larger receive blocks mean fewer write calls for large game files.
constexpr long receive_buffer_size = 256 * 1024;

// One transfer in progress: the job, its current easy handle and what has been seen of the answer.
struct Transfer {
    std::size_t index = 0;
    Job* job = nullptr;
    std::string url;
    http::EasyHandle easy;
    http::HeaderList headers;
    std::string body;  // kept alive for CURLOPT_POSTFIELDS

    long status_line_code = 0;
    std::string reason;
    bool head_complete = false;  // the blank line of a final (non-1xx) answer was seen
    bool head_delivered = false;
    // Why a callback stopped the transfer; `restart` and `finished` are not failures.
    std::optional<Error> error;
    bool restart = false;
    bool finished = false;

    void reset_answer() {
        status_line_code = 0;
        reason.clear();
        head_complete = false;
        head_delivered = false;
        error.reset();
        restart = false;
        finished = false;
    }

    Head head() const {
        Head h;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &h.status);
        if (h.status == 0) h.status = status_line_code;
        h.reason = reason;
        char* effective = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        h.url = effective ? effective : url;
        return h;
    }

    // Hands the head to the job once. False: the transfer must stop (error or restart set).
    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        auto flow = job->head(head());
        if (!flow) {
            error = flow.error();
            return false;
        }
        if (*flow == Flow::restart) restart = true;
        if (*flow == Flow::finished) finished = true;
        return *flow == Flow::more;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (auto status = http::parse_status_line(line)) {
        // A new answer begins (after a 1xx or a redirect).
        t->head_complete = false;
        t->status_line_code = status->code;
        t->reason = std::move(status->reason);
    } else if (line == "\r\n" || line == "\n") {
        if (t->status_line_code >= 200) t->head_complete = true;
    }
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!t->deliver_head()) return 0;
    auto flow = t->job->data({data, n});
    if (!flow) {
        t->error = flow.error();
        return 0;
    }
    if (*flow == Flow::finished) {
        t->finished = true;
        return 0;
    }
    if (*flow == Flow::restart) {
        t->restart = true;
        return 0;
    }
    return n;
}

}  // namespace

struct DownloadClient::Impl {
    platform::Settings settings;
    CURLM* multi = nullptr;

    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }

    Result<void> setup(Transfer& t, Request request) {
        t.easy.reset(curl_easy_init());
        if (!t.easy) return fail(http::builder_error());
        t.url = std::move(request.url);
        t.reset_answer();
        CURL* e = t.easy.get();
        // The same TLS, proxy and redirect rules as every service call.
        if (auto r = http::configure_easy(e, settings); !r) return r;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_size);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

        curl_slist* headers = nullptr;
        if (request.bearer) {
            auto& token = *request.bearer;
            if (!http::valid_header_value(token)) return fail(http::builder_error());
            headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
        }
        if (request.json_body) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            t.body = std::move(*request.json_body);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.c_str());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t.body.size()));
            // The body goes out at once; no "Expect: 100-continue" round trip.
            headers = curl_slist_append(headers, "Expect:");
        }
        t.headers.reset(headers);
        if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        if (request.range_from) {
            auto range = fmt::format("{}-", *request.range_from);
            curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by libcurl
        }
        return {};
    }

    // Prepares and adds the job's transfer. False when the job needed no transfer.
    Result<bool> begin(Transfer& t) {
        auto request = t.job->start();
        QMX_TRY(request);
        if (!*request) return false;
        QMX_TRY(setup(t, std::move(**request)));
        if (curl_multi_add_handle(multi, t.easy.get()) != CURLM_OK)
            return fail(http::sending_error(t.url));
        return true;
    }

    void drop(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(multi, t.easy.get());
            t.easy.reset();
        }
    }

    // The transfer's easy handle has ended with `code`. Answers true when the job is done,
    // false when it was started again, or its failure.
    Result<bool> conclude(Transfer& t, CURLcode code) {
        if (t.error) return std::unexpected(*t.error);
        if (!t.restart && !t.finished && !t.head_delivered &&
            (t.head_complete || code == CURLE_OK)) {
            // An answer without body data (or one whose body broke before its first byte) still
            // has its head judged first: a status error wins over a body error.
            if (!t.deliver_head() && t.error) return std::unexpected(*t.error);
        }
        if (t.restart) {
            drop(t);
            auto again = begin(t);
            QMX_TRY(again);
            return !*again;
        }
        if (t.finished) return true;
        if (code != CURLE_OK) return std::unexpected(transport_error(t, code));
        QMX_TRY(t.job->complete());
        return true;
    }

    Error transport_error(const Transfer& t, CURLcode code) const {
        if (code == CURLE_TOO_MANY_REDIRECTS) return Error{http::redirect_error(t.url)};
        if (!t.head_complete) return Error{http::sending_error(t.url)};
        return Error{http::decode_error()};
    }
};

DownloadClient::DownloadClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
DownloadClient::DownloadClient(DownloadClient&&) noexcept = default;
DownloadClient& DownloadClient::operator=(DownloadClient&&) noexcept = default;
DownloadClient::~DownloadClient() = default;

Result<DownloadClient> DownloadClient::create(const platform::Settings& settings) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->multi = curl_multi_init();
    if (!impl->multi) return fail("builder error");
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, connection_cache_size);
    return DownloadClient(std::move(impl));
}

Result<void> DownloadClient::run(std::span<Job> jobs, std::size_t parallel, const StopFlag& stop,
                                 const std::function<void(std::size_t)>& on_done) {
    Impl& impl = *m_impl;
    std::vector<std::unique_ptr<Transfer>> active;
    std::size_t next = 0;
    auto abandon = [&] {
        for (auto& t : active) impl.drop(*t);
        active.clear();
    };
    auto failed = [&](Error error) -> Result<void> {
        abandon();
        return std::unexpected(std::move(error));
    };

    for (;;) {
        while (active.size() < std::max<std::size_t>(parallel, 1) && next < jobs.size()) {
            auto t = std::make_unique<Transfer>();
            t->index = next;
            t->job = &jobs[next++];
            auto started = impl.begin(*t);
            if (!started) return failed(started.error());
            if (!*started) {
                if (on_done) on_done(t->index);
                continue;
            }
            active.push_back(std::move(t));
        }
        if (active.empty()) return {};
        if (stop_raised(stop)) return failed(fail_cancelled().error());

        int running = 0;
        if (curl_multi_perform(impl.multi, &running) != CURLM_OK)
            return failed(Error{http::builder_error()});
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(impl.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            CURLcode code = msg->data.result;
            auto done = impl.conclude(*t, code);
            if (!done) return failed(done.error());
            if (!*done) continue;  // started again with a new request
            impl.drop(*t);
            std::size_t index = t->index;
            std::erase_if(active, [&](const auto& p) { return p.get() == t; });
            if (on_done) on_done(index);
        }
        if (stop_raised(stop)) return failed(fail_cancelled().error());
        if (!active.empty()) curl_multi_poll(impl.multi, nullptr, 0, stop_poll_ms, nullptr);
    }
}

Result<std::string> DownloadClient::fetch(const std::string& url, const StopFlag& stop) {
    std::string body;
    Job job;
    job.start = [&]() -> Result<std::optional<Request>> { return Request{.url = url}; };
    job.head = [&](const Head& head) -> Result<Flow> {
        QMX_TRY(check_status(head));
        return Flow::more;
    };
    job.data = [&](std::string_view data) -> Result<Flow> {
        body.append(data);
        return Flow::more;
    };
    job.complete = [] { return Result<void>{}; };
    QMX_TRY(run_one(job, stop));
    return body;
}

}  // namespace engine::download
