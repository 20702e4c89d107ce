#pragma once

#include <atomic>
#include <memory>

// A flag shared by the one who raises it and the ones who poll it: an install's cancel, a running
// game's watcher. Copies share one flag, so a poller that keeps its copy keeps the flag alive after
// any map entry that handed it out is gone. Created lowered, it is only ever raised, never lowered
// again. A default StopFlag is never raised: the call it is given to cannot be stopped.
class StopFlag {
  public:
    StopFlag() = default;

    // A flag that `raise` can raise.
    static StopFlag create() { return StopFlag(std::make_shared<State>()); }
    // A flag of its own that also reads raised once this one is; raising it leaves this one as it
    // is. For a part of some work that stops on the whole work's flag and on its own failure.
    StopFlag linked() const {
        auto state = std::make_shared<State>();
        state->parent = m_state;
        return StopFlag(std::move(state));
    }

    // Does nothing to a default StopFlag, which stays lowered.
    void raise() const {
        if (m_state) m_state->raised.store(true);
    }
    bool raised() const {
        for (const State* s = m_state.get(); s; s = s->parent.get())
            if (s->raised.load()) return true;
        return false;
    }
    // False for a default StopFlag: nothing need look at it.
    bool can_raise() const { return m_state != nullptr; }

    // The same flag, not only the same state.
    friend bool operator==(const StopFlag&, const StopFlag&) = default;

  private:
    struct State {
        std::atomic<bool> raised = false;
        std::shared_ptr<const State> parent;
    };
    explicit StopFlag(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;
};
