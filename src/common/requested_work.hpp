#pragma once

// Work that a thread of its own does whenever it is asked, so that the one who asks never waits
// for it. Asks that come while a run is under way fold into one more run after it: the work looks
// at what there is to do when it starts, so that run covers them all. Two runs never overlap.
//
// With a gap, a run starts at least that long after the start of the one before: asks that come
// sooner fold into the run that comes when the gap has passed, so a work with a fixed cost per run
// (a disk flush) runs a bounded number of times however often it is asked. The end cuts the wait
// short, and so does an ask that cannot wait (`request_now`).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class RequestedWork {
  public:
    // Starts the thread; `work` runs only there.
    explicit RequestedWork(std::function<void()> work,
                           std::chrono::steady_clock::duration gap = std::chrono::seconds(0));
    // Finishes the run asked for last, at once, then ends.
    ~RequestedWork();
    RequestedWork(const RequestedWork&) = delete;
    RequestedWork& operator=(const RequestedWork&) = delete;

    void request();
    // An ask that does not wait for the gap (so much has come since the last run that it is due
    // anyway).
    void request_now();

  private:
    void run();

    std::function<void()> m_work;
    std::chrono::steady_clock::duration m_gap;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wanted = false;    // a run was asked for since the last one started; under m_mutex
    bool m_urgent = false;    // that ask does not wait for the gap; under m_mutex
    bool m_stopping = false;  // under m_mutex
    std::jthread m_thread;    // last: it starts once everything above exists
};
