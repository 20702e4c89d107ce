// What tests steer the service with: raw answers, injected faults and stalls, and the log of the
// requests received.

#include "service_state.hpp"

namespace fake {

// Changes and reads, under the shared mutex, the state that request threads consult while
// answering. A raw answer takes precedence over faults, the method check and the token check of
// its API endpoint. Releasing a stall means raising the epoch under the lock and then waking the
// waiters.
void FakeService::set_raw(const std::string& endpoint, int status, std::string body,
                          std::string content_type) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->raw[endpoint] = {status, std::move(body), std::move(content_type)};
}

void FakeService::clear_raw(const std::string& endpoint) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->raw.erase(endpoint);
}

void FakeService::add_fault(const std::string& target, Fault fault) {
    std::lock_guard lock(m_impl->mutex);
    // Entries are tried in the order added, so an earlier match wins until its uses run out.
    m_impl->faults.push_back({target, fault});
}

void FakeService::clear_faults() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->faults.clear();
        // A stalled answer sleeps until the epoch differs from the one it saw, so a wake-up
        // without this step would leave it asleep.
        ++m_impl->stall_epoch;
    }
    m_impl->stall_cv.notify_all();
}

void FakeService::clear_faults(const std::string& target) {
    {
        std::lock_guard lock(m_impl->mutex);
        // Only this target's faults go, but the epoch is shared, so stalled answers of other
        // targets resume too.
        std::erase_if(m_impl->faults, [&](const FaultEntry& e) { return e.target == target; });
        ++m_impl->stall_epoch;
    }
    m_impl->stall_cv.notify_all();
}

int FakeService::stalls_waiting() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stalls_waiting;
}

void FakeService::release_stalls() {
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->stall_epoch;
    }
    m_impl->stall_cv.notify_all();
}

std::vector<Request> FakeService::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

void FakeService::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

std::size_t FakeService::count(std::string_view endpoint) const {
    std::lock_guard lock(m_impl->mutex);
    std::size_t n = 0;
    for (const auto& r : m_impl->log) {
        // Storage paths lie outside the API prefix and have an empty endpoint, hence the separate
        // test on the path below.
        if (r.endpoint() == endpoint)
            ++n;
        else if (endpoint == "/storage" && r.path.starts_with("/storage/"))
            ++n;
    }
    return n;
}

}  // namespace fake
