#include "engine/download/client.hpp"

#include <curl/curl.h>

#include <vector>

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
    std::string url;  // the job's request address, named in its transport failures
    http::Hop hop;    // the hop on the wire, after the redirects so far
    // Made at the first redirect: reading the first address's origin costs a parse of it, which
    // most transfers (one per small file) never need.
    std::optional<http::RedirectChain> chain;
    http::EasyHandle easy;
    http::HeaderList headers;

    http::AnswerHead answer;
    bool head_delivered = false;
    // Why a callback stopped the transfer; `restart` and `finished` are not failures.
    std::optional<Error> error;
    bool restart = false;
    bool finished = false;
    // Sent once more after a kept connection turned out closed; only once per transfer.
    bool sent_again = false;

    void reset_answer() {
        answer = http::AnswerHead{};
        head_delivered = false;
        error.reset();
        restart = false;
        finished = false;
    }

    Head head() const {
        Head h;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &h.status);
        if (h.status == 0) h.status = answer.status;
        h.reason = answer.reason;
        h.range_start = answer.range_start;
        char* effective = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        h.url = effective ? effective : hop.url;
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
    static_cast<Transfer*>(user)->answer.take({data, size * count});
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // A redirect that is followed is no answer of the job's; its body is read past.
    if (t->answer.is_redirect()) return n;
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
    // Handles of ended transfers, set up with everything that every request shares: the next
    // transfers take them instead of building a handle each.
    std::vector<http::EasyHandle> idle;

    ~Impl() {
        idle.clear();
        if (multi) curl_multi_cleanup(multi);
    }

    // A handle with the settings of every request of the program.
    Result<http::EasyHandle> new_handle() {
        http::EasyHandle easy(curl_easy_init());
        if (!easy) return fail(http::builder_error());
        CURL* e = easy.get();
        QMX_TRY(http::configure_easy(e, settings));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_size);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        return easy;
    }

    // A handle for the job's request; each hop then puts its own address, method, headers and
    // range on it.
    Result<void> setup(Transfer& t, Request request) {
        if (!idle.empty()) {
            t.easy = std::move(idle.back());
            idle.pop_back();
        } else {
            auto easy = new_handle();
            QMX_TRY(easy);
            t.easy = std::move(*easy);
        }
        t.url = request.url;
        t.hop = http::Hop{.url = std::move(request.url),
                          .method = request.json_body ? "POST" : "GET",
                          .json_body = std::move(request.json_body),
                          .bearer = std::move(request.bearer),
                          .range_from = request.range_from};
        t.chain.reset();
        CURL* e = t.easy.get();
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        return {};
    }

    // Puts the transfer's current hop on its handle and the handle on the multi handle.
    Result<void> send_hop(Transfer& t) {
        t.reset_answer();
        auto headers = http::apply_hop(t.easy.get(), t.hop);
        QMX_TRY(headers);
        t.headers = std::move(*headers);
        if (curl_multi_add_handle(multi, t.easy.get()) != CURLM_OK)
            return fail(http::sending_error(t.url));
        return {};
    }

    // Prepares and adds the job's transfer. False when the job needed no transfer.
    Result<bool> begin(Transfer& t) {
        auto request = t.job->start();
        QMX_TRY(request);
        if (!*request) return false;
        QMX_TRY(setup(t, std::move(**request)));
        QMX_TRY(send_hop(t));
        return true;
    }

    // Takes the transfer's handle off the multi handle and keeps it for a later transfer.
    void drop(Transfer& t) {
        if (!t.easy) return;
        CURL* e = t.easy.get();
        curl_multi_remove_handle(multi, e);
        // Nothing of this transfer stays on the handle: its header list ends with it.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
        // A new connection asked for this transfer's request sent again is not the next one's.
        http::use_new_connection(e, false);
        if (idle.size() < max_parallel_transfers)
            idle.push_back(std::move(t.easy));
        else
            t.easy.reset();
    }

    // The transfer's easy handle has ended with `code`. Answers true when the job is done,
    // false when it goes on (started again, or sent on to where a redirect leads), or its
    // failure.
    Result<bool> conclude(Transfer& t, CURLcode code) {
        if (t.error) return std::unexpected(*t.error);
        if (code == CURLE_OK && t.answer.is_redirect()) {
            if (!t.chain) t.chain.emplace(t.url);
            switch (t.chain->next(t.easy.get(), t.answer, t.hop)) {
                case http::RedirectChain::Next::limit:
                    return fail(http::redirect_error(t.url));
                case http::RedirectChain::Next::downgrade:
                    return fail(http::downgrade_error(t.url));
                case http::RedirectChain::Next::follow:
                    curl_multi_remove_handle(multi, t.easy.get());
                    QMX_TRY(send_hop(t));
                    return false;
                case http::RedirectChain::Next::done:
                    break;
            }
        }
        if (!t.restart && !t.finished && !t.head_delivered && !t.answer.is_redirect() &&
            (t.answer.complete || code == CURLE_OK)) {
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
        if (!t.sent_again && !t.head_delivered &&
            http::died_on_kept_connection(t.easy.get(), code, t.answer)) {
            t.sent_again = true;
            curl_multi_remove_handle(multi, t.easy.get());
            http::use_new_connection(t.easy.get());
            QMX_TRY(send_hop(t));
            return false;
        }
        if (code != CURLE_OK) return std::unexpected(transport_error(t, code));
        QMX_TRY(t.job->complete());
        return true;
    }

    Error transport_error(const Transfer& t, CURLcode code) const {
        // The idle limit of the settings ended a transfer that had gone silent.
        if (code == CURLE_OPERATION_TIMEDOUT)
            return Error{http::idle_error(t.hop.url, settings.idle_limit)};
        if (!t.answer.complete) return Error{http::sending_error(t.url)};
        curl_off_t received = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
        return Error{http::cut_short_error(t.hop.url, static_cast<std::uint64_t>(received),
                                           http::announced_length(t.easy.get()))};
    }
};

DownloadClient::DownloadClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
DownloadClient::DownloadClient(DownloadClient&&) noexcept = default;
DownloadClient& DownloadClient::operator=(DownloadClient&&) noexcept = default;
DownloadClient::~DownloadClient() = default;

Result<DownloadClient> DownloadClient::create(const platform::Settings& settings) {
    http::global_init();
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->multi = curl_multi_init();
    if (!impl->multi) return fail("builder error");
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, connection_cache_size);
    return DownloadClient(std::move(impl));
}

// One call of `run`: the transfers in progress and the next job to start. Whatever is still in
// progress when the call ends (a failure, a stop) is abandoned where it stands.
class DownloadClient::Run {
  public:
    Run(Impl& impl, std::size_t count, const JobSource& job_at, std::size_t parallel,
        const StopFlag& stop, const std::function<void(std::size_t)>& on_done)
        : m_impl(impl),
          m_count(count),
          m_job_at(job_at),
          m_parallel(std::max<std::size_t>(parallel, 1)),
          m_stop(stop),
          m_on_done(on_done) {}
    ~Run() {
        for (auto& t : m_active) m_impl.drop(*t);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Result<void> go() {
        for (;;) {
            QMX_TRY(fill_slots());
            if (m_active.empty()) return {};
            QMX_TRY(stop_check());
            QMX_TRY(perform());
            auto ended = drain_finished();
            QMX_TRY(ended);
            QMX_TRY(stop_check());
            // A transfer that ended leaves a slot for the next job: it is started before the wait,
            // not after the next answer of another transfer (one request fewer in flight until
            // then, and a wakeup for each file).
            if (!*ended) wait_for_activity();
        }
    }

  private:
    // Starts jobs in order until `parallel` transfers are in progress or no job is left; a job
    // with nothing to fetch is done at once.
    Result<void> fill_slots() {
        while (m_active.size() < m_parallel && m_next < m_count) {
            auto t = std::make_unique<Transfer>();
            t->index = m_next;
            auto job = m_job_at(m_next);
            QMX_TRY(job);
            if (!*job) {
                m_count = m_next;  // the source has no more jobs
                break;
            }
            ++m_next;
            t->job = *job;
            auto started = m_impl.begin(*t);
            QMX_TRY(started);
            if (*started)
                m_active.push_back(std::move(t));
            else
                done(t->index);
        }
        return {};
    }

    Result<void> stop_check() const {
        if (m_stop.raised()) return fail_cancelled();
        return {};
    }

    // Lets libcurl move every transfer as far as it can without waiting.
    Result<void> perform() {
        int running = 0;
        if (curl_multi_perform(m_impl.multi, &running) != CURLM_OK)
            return fail(http::builder_error());
        return {};
    }

    // Judges each transfer libcurl has ended: done, going on (restarted or redirected), or
    // failed. Answers whether one was done and left its slot.
    Result<bool> drain_finished() {
        bool ended = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_impl.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            auto finished = m_impl.conclude(*t, msg->data.result);
            QMX_TRY(finished);
            if (!*finished) continue;
            m_impl.drop(*t);
            const std::size_t index = t->index;
            std::erase_if(m_active, [&](const auto& p) { return p.get() == t; });
            done(index);
            ended = true;
        }
        return ended;
    }

    // Sleeps until a transfer has something to do, or for the poll interval that keeps the
    // stop flag's answer prompt while no data arrives.
    void wait_for_activity() {
        if (!m_active.empty()) curl_multi_poll(m_impl.multi, nullptr, 0, stop_poll_ms, nullptr);
    }

    void done(std::size_t index) const {
        if (m_on_done) m_on_done(index);
    }

    Impl& m_impl;
    std::size_t m_count;
    const JobSource& m_job_at;
    std::size_t m_parallel;
    const StopFlag& m_stop;
    const std::function<void(std::size_t)>& m_on_done;
    std::vector<std::unique_ptr<Transfer>> m_active;
    std::size_t m_next = 0;
};

Result<void> DownloadClient::run(std::span<Job> jobs, std::size_t parallel, const StopFlag& stop,
                                 const std::function<void(std::size_t)>& on_done) {
    return run(
        jobs.size(), [&](std::size_t i) -> Result<Job*> { return &jobs[i]; }, parallel, stop,
        on_done);
}

Result<void> DownloadClient::run(std::size_t count, const JobSource& job_at, std::size_t parallel,
                                 const StopFlag& stop,
                                 const std::function<void(std::size_t)>& on_done) {
    return Run(*m_impl, count, job_at, parallel, stop, on_done).go();
}

}  // namespace engine::download
