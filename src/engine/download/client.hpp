#pragma once

// An HTTP client of an install. Its transfers share one libcurl multi handle that the thread
// calling `run` drives, so several downloads overlap on that thread and reuse the connections that
// earlier transfers of the same client opened. The per-file download pass runs four clients, each
// on a thread of its own with an equal share of the 24 transfers; the other steps use one client
// with up to 24.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "platform/settings.hpp"

namespace engine::download {

inline constexpr std::size_t max_parallel_transfers = 24;
// Connections kept open for reuse between transfers. libcurl counts busy connections in this
// limit too and closes one as its transfer ends whenever the count is above it, so anything below
// the number of parallel transfers would open (and handshake) a new connection for a good share
// of all downloads.
inline constexpr long connection_cache_size = max_parallel_transfers;

struct Request {
    std::string url;
    // Set: sent as a POST of this JSON text. Unset: a GET.
    std::optional<std::string> json_body = std::nullopt;
    // Set: sent as "Authorization: Bearer <token>" until a redirect leaves the first origin.
    // Signed storage addresses carry no token.
    std::optional<std::string> bearer = std::nullopt;
    // Set: asks for the content from this offset on ("Range: bytes=<offset>-").
    std::optional<std::uint64_t> range_from = std::nullopt;
};

// The status line and address of the final answer, after redirects.
struct Head {
    long status = 0;
    std::string reason;
    std::string url;
    // The first byte of a 206 answer's range, when its Content-Range names one.
    std::optional<std::uint64_t> range_start = std::nullopt;
};

// What a transfer's handler wants next.
enum class Flow {
    more,      // go on receiving
    restart,   // drop this answer and start the job again (a new request)
    finished,  // the job has all it needs; the rest of the body is not read
};

// One unit of work on the client. Every hook runs on the thread that drives the client.
struct Job {
    // Prepares a transfer: the request to send, or none when the job has nothing to fetch (it
    // then counts as finished at once). Called again after `head` answered `restart`.
    std::function<Result<std::optional<Request>>()> start;
    // The final answer's head, before any of its body.
    std::function<Result<Flow>(const Head&)> head;
    // A block of body data, in order.
    std::function<Result<Flow>(std::string_view)> data;
    // The body has ended completely.
    std::function<Result<void>()> complete;
};

class DownloadClient {
  public:
    // The same request setup, TLS, proxy and redirect rule as the service calls use.
    static Result<DownloadClient> create(const platform::Settings& settings);

    DownloadClient(DownloadClient&&) noexcept;
    DownloadClient& operator=(DownloadClient&&) noexcept;
    ~DownloadClient();

    // Runs the jobs, starting them in order with at most `parallel` in progress; `on_done(i)` is
    // called as each job succeeds, in the order they finish. The first failure ends the call and
    // abandons the others where they stand. A raised stop flag ends the call with "cancelled"
    // within a fraction of a second, also while no data arrives.
    Result<void> run(std::span<Job> jobs, std::size_t parallel, const StopFlag& stop,
                     const std::function<void(std::size_t)>& on_done = {});
    // The same for at most `count` jobs that `job_at(i)` hands over only when job `i` is about to
    // start, so that a long list never exists whole; the job must stay where it is until
    // `on_done(i)` or the end of the call. A failure of `job_at` ends the call like a failure of
    // the job; a null job says there are no more.
    using JobSource = std::function<Result<Job*>(std::size_t)>;
    Result<void> run(std::size_t count, const JobSource& job_at, std::size_t parallel,
                     const StopFlag& stop, const std::function<void(std::size_t)>& on_done = {});
    Result<void> run_one(Job& job, const StopFlag& stop) { return run({&job, 1}, 1, stop); }

  private:
    struct Impl;
    class Run;
    explicit DownloadClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace engine::download
