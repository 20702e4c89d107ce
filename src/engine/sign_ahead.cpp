/*
 * Signs the keys batch by batch on one background thread, which leaves each answer in that batch's
 * slot. The caller empties the slot with `take`, then calls `accepted` to let the next request go.
 * One mutex guards slots, limit and stop mark; both sides wait on one condition variable.
 */
#include "engine/sign_ahead.hpp"

#include <algorithm>
#include <iterator>

#include "api/client.hpp"

namespace engine {

// The slot count rounds up: with batches of 48, 100 keys give (100 + 47) / 48 = 3. `call` is kept
// by reference and must outlive this object.
SignAhead::SignAhead(const InstallCall& call, std::vector<std::string> keys)
    : m_call(call),
      m_keys(std::move(keys)),
      m_answers((m_keys.size() + sign_batch_size - 1) / sign_batch_size) {
    if (!m_answers.empty()) m_thread = std::jthread([this] { run(); });
}

SignAhead::~SignAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Wakes a thread waiting for acceptance, or the join in `m_thread`'s destructor would never
    // end.
    m_changed.notify_all();
}

std::vector<std::string> SignAhead::take_keys(std::size_t k) {
    const std::size_t first = k * sign_batch_size;
    const std::size_t last = std::min(first + sign_batch_size, m_keys.size());
    return {std::make_move_iterator(m_keys.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(m_keys.begin() + static_cast<std::ptrdiff_t>(last))};
}

void SignAhead::run() {
    for (std::size_t k = 0; k < m_answers.size(); ++k) {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || k < m_allowed; });
            if (m_stopping) return;
        }
        // Runs without the lock, so `ready` and `accepted` need not wait for the request.
        Result<api::SignResp> answer = m_call.stop.raised()
                                           ? Result<api::SignResp>(fail_cancelled())
                                           : api::sign(m_call.settings, m_call.token, m_call.slug,
                                                       m_call.platform, take_keys(k), m_call.stop);
        {
            std::lock_guard lock(m_mutex);
            m_answers[k] = std::move(answer);
        }
        m_changed.notify_all();
    }
    // Every key has been sent; only empty places are left.
    m_keys = std::vector<std::string>();
}

// A second call for the same batch would wait for ever, as an emptied slot is not refilled.
Result<api::SignResp> SignAhead::take(std::size_t k) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_answers[k].has_value(); });
    Result<api::SignResp> answer = std::move(*m_answers[k]);
    m_answers[k].reset();
    return answer;
}

bool SignAhead::ready(std::size_t k) {
    std::lock_guard lock(m_mutex);
    return m_answers[k].has_value();
}

void SignAhead::accepted(std::size_t k) {
    {
        std::lock_guard lock(m_mutex);
        // Accepting batch 0 gives 2, so batch 1 may go; the limit never drops.
        m_allowed = std::max(m_allowed, k + 2);
    }
    m_changed.notify_all();
}

}  // namespace engine
