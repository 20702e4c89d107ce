#pragma once

// Asking the service for the download addresses of a list of keys, in sign batches of at most
// 48, one batch ahead of their use: while the downloads of one batch run, the next batch is
// signed on a thread of its own, so the downloads never wait for a sign answer.
//
// It has a mutex and condition variable of its own rather than `RequestedWork`: its answers are
// kept per batch for the caller to take in order, and each request waits for the caller to accept
// the batch before it, where asks that fold into one run would lose that order.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "common/result.hpp"
#include "engine/install.hpp"

namespace engine {

class SignAhead {
  public:
    // Starts signing the first batch at once.
    SignAhead(const InstallCall& call, std::vector<std::string> keys);
    // Waits for a sign request in progress; signs nothing more.
    ~SignAhead();
    SignAhead(const SignAhead&) = delete;
    SignAhead& operator=(const SignAhead&) = delete;

    std::size_t batches() const { return m_answers.size(); }

    // The sign answer for batch `k`, waiting for it; batches are taken in order, each once. A
    // raised stop flag before a batch is signed answers "cancelled" without a request.
    Result<api::SignResp> take(std::size_t k);
    // Whether the answer for batch `k` has come: `take(k)` would not wait.
    bool ready(std::size_t k);
    // The caller accepted batch `k`: the next one may be signed. Until then no request for a later
    // batch goes out, so a batch that fails its checks is the last one the service sees.
    void accepted(std::size_t k);

  private:
    void run();
    // The keys of batch `k`, positions [48k, 48k + 48) of the list, moved out of it: each batch is
    // signed once, and the keys of a long list are not all held until its last batch.
    std::vector<std::string> take_keys(std::size_t k);

    const InstallCall& m_call;
    std::vector<std::string> m_keys;  // only the signing thread uses it once it has started
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::optional<Result<api::SignResp>>> m_answers;
    std::size_t m_allowed = 1;  // batches below this index may be signed
    bool m_stopping = false;
    std::jthread m_thread;
};

}  // namespace engine
