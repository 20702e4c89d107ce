/*
 * Runs the invocations of browser pages against the newest launcher process and queues the results
 * per page. invoke sends "plugin:" names to run_service and other names to the command dispatcher;
 * answers pass through push and events through emit into one queue per page, which poll empties. A
 * generation number ties answers and events to their process, so that restart can keep the old one
 * allocated yet silent. Where both locks are held, m_loop is taken before m_mutex. A Respond locks
 * m_mutex itself, so it must be called with that lock released.
 */
#include "bridge.hpp"

#include <utility>

#include <fmt/format.h>

#include "shell/global_scripts.hpp"

namespace web_bridge {
namespace {

constexpr std::string_view service_prefix = "plugin:";

// The window's bridge object with loopback HTTP as its transport: an invocation is posted with its
// page and call number, and answers and event deliveries come back through the page's long poll.
constexpr std::string_view loopback_transport = R"js(
  const base = __BASE__;
  const headers = { 'X-QMX-Secret': __SECRET__ };
  const random = new Uint32Array(4);
  crypto.getRandomValues(random);
  const page = Array.from(random, (n) => n.toString(16)).join('');
  const calls = new Map();
  let nextCall = 1;
  const transport = {
    envelope: () => ({ page, call: nextCall++ }),
    send(message, { call }) {
      return new Promise((resolve, reject) => {
        calls.set(call, (answer) => {
          try {
            resolve(answerOf(answer));
          } catch (err) {
            reject(err);
          }
        });
        fetch(base + '/__qmx/invoke', { method: 'POST', headers, body: message }).then((response) => {
          if (!response.ok) throw new Error('the loopback bridge refused the invocation: ' + response.status);
        }).catch((e) => {
          calls.delete(call);
          reject(failureText(e));
        });
      });
    },
  };
  function settle(message) {
    if (message.answer !== undefined) {
      const settleCall = calls.get(message.answer);
      if (!settleCall) return;
      calls.delete(message.answer);
      settleCall(message);
    } else if (message.deliver !== undefined) {
      deliver(message.deliver, message.value);
    }
  }
  async function collect() {
    for (;;) {
      let messages = [];
      try {
        const response = await fetch(base + '/__qmx/poll?page=' + page, { headers });
        if (response.ok) messages = await response.json();
        else await new Promise((done) => setTimeout(done, 250));
      } catch (e) {
        await new Promise((done) => setTimeout(done, 250));
      }
      for (const message of messages) {
        try {
          settle(message);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }
  }
  collect();
)js";

Result<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return fail(fmt::format("invalid args `{}`: expected a text", key));
    return it->get<std::string>();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// m_label reads m_context, which works because the header declares m_context first. With no window
// configured the label falls back to "main"; permission checks are made under this label.
Bridge::Bridge(run::GeneratedContext context, platform::Settings settings,
               std::filesystem::path executable, std::filesystem::path home)
    : m_context(std::move(context)),
      m_label(m_context.config.windows.empty() ? "main" : m_context.config.windows.front().label),
      m_settings(std::move(settings)),
      m_executable(std::move(executable)),
      m_home(std::move(home)) {
    start_process();
}

// The tasks of a process use its state and report their events through this object, whose
// members would otherwise go before the processes.
Bridge::~Bridge() {
    // Resetting only the handles keeps each state, the locks and the queues alive while the tasks
    // finish.
    for (auto& process : m_processes) process.app.reset();
}

void Bridge::start_process() {
    // The event callback keeps this number by value. The first process gets 1 and the one after a
    // restart gets 2, so a late event from the first reaches emit as 1 and is dropped.
    std::uint64_t generation = ++m_generation;
    Process process;
    process.app = std::make_unique<platform::HeadlessApp>(
        m_settings, [this, generation](std::string_view event, const Json& payload) {
            emit(generation, event, payload);
        });
    process.app->set_executable_path(m_executable);
    process.state = std::make_unique<commands::AppState>();
    m_processes.push_back(std::move(process));
    // m_processes and m_generation belong to m_loop, which restart holds; the live number is also
    // read by emit and by answers on other threads, so it needs m_mutex.
    std::lock_guard lock(m_mutex);
    m_live_generation = generation;
}

void Bridge::restart() {
    std::lock_guard loop(m_loop);
    {
        // This lock ends with the block because start_process takes m_mutex again. Listener
        // numbering, recorded shell requests, queued dialog answers and the opener failure carry
        // over to the new process.
        std::lock_guard lock(m_mutex);
        m_listeners.clear();
        m_pages.clear();
        m_waiting_dialog.reset();
    }
    // The old process's tasks may still hold its handle and state, so both stay allocated.
    start_process();
}

std::string Bridge::init_script(const std::string& origin, const std::string& secret) const {
    std::string script = shell::bridge_script_with(loopback_transport);
    // Dumping as JSON yields a quoted, escaped script literal: a"b becomes "a\"b". Both
    // placeholders are filled before the global scripts are appended, so the text of those scripts
    // is left as it is.
    replace_all(script, "__BASE__", Json(origin).dump());
    replace_all(script, "__SECRET__", Json(secret).dump());
    for (auto global : m_context.global_scripts) script += global;
    return script;
}

void Bridge::push(const std::string& page, Json message) {
    std::lock_guard lock(m_mutex);
    // Indexing creates the page if it has not polled yet, so an early answer waits for its first
    // poll. All pages share one condition variable, hence the wake-up of every poller, each of
    // which checks its own queue.
    m_pages[page].messages.push_back(std::move(message));
    m_arrived.notify_all();
}

Json Bridge::poll(const std::string& page, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Registers a new page and marks it as active before the wait starts.
    m_pages[page].seen = std::chrono::steady_clock::now();
    // The wait releases m_mutex, and meanwhile a restart or the idle sweep may erase the page. It
    // is therefore looked up again on each check instead of being held by reference. A timeout
    // with nothing queued gives an empty array.
    m_arrived.wait_for(lock, wait, [&] {
        auto it = m_pages.find(page);
        return it == m_pages.end() || !it->second.messages.empty();
    });
    Json out = Json::array();
    auto it = m_pages.find(page);
    if (it == m_pages.end()) return out;
    for (auto& message : it->second.messages) out.push_back(std::move(message));
    it->second.messages.clear();
    // Counts the time spent waiting as activity, so the idle minute starts when the poll returns.
    it->second.seen = std::chrono::steady_clock::now();
    return out;
}

void Bridge::forget_idle_pages() {
    // A page that stopped polling (reloaded or closed) keeps nothing and hears nothing more.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    std::erase_if(m_pages, [&](const auto& entry) {
        return now - entry.second.seen > std::chrono::minutes(1);
    });
    // Pages go first so that this pass sees which listeners lost theirs. In the reverse order such
    // a listener would survive, and emit would create its page's queue anew.
    std::erase_if(m_listeners,
                  [&](const auto& entry) { return !m_pages.contains(entry.second.page); });
}

void Bridge::emit(std::uint64_t generation, std::string_view event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    if (generation != m_live_generation) return;
    for (const auto& [id, listener] : m_listeners) {
        if (listener.event != event) continue;
        // Two numbers travel: listener 3 with handler 17 produces
        // {"deliver":17,"value":{"event":...,"id":3,"payload":...}}. The page script picks the
        // callback by "deliver", while "id" is what unlisten expects as `eventId`.
        Json value{{"event", event}, {"id", id}, {"payload", payload}};
        m_pages[listener.page].messages.push_back(
            Json{{"deliver", listener.handler}, {"value", std::move(value)}});
    }
    m_arrived.notify_all();
}

void Bridge::invoke(const std::string& page, std::int64_t call, const nlohmann::json& message) {
    forget_idle_pages();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        generation = m_live_generation;
    }
    // Page, call and generation are captured by value because a command may answer after invoke
    // has returned. The call number lets the page script find the matching promise.
    Respond respond = [this, page, call, generation](commands::Answer answer) {
        {
            // Released before push, which locks the same mutex; std::mutex cannot be locked twice
            // by one thread.
            std::lock_guard lock(m_mutex);
            // An answer of a launcher that has since restarted never reaches the new one's pages.
            if (generation != m_live_generation) return;
        }
        push(page, answer ? Json{{"answer", call}, {"ok", *answer}}
                          : Json{{"answer", call}, {"err", answer.error().message}});
    };
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return respond(fail("an invocation needs a command name"));
    std::string name = message["cmd"].get<std::string>();
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();

    std::lock_guard loop(m_loop);
    if (name.starts_with(service_prefix)) {
        // The check uses the full name, prefix included, and comes before any argument is read.
        // Commands of the table do not pass through it.
        if (!m_context.permissions.allows(m_label, true, name))
            return respond(fail(run::not_allowed_text(name, m_label)));
        return run_service(page, name, args, respond);
    }
    Process& process = m_processes.back();
    // A false result means that the name is unknown, so the answer is given here. A command may
    // also answer during dispatch, with m_loop still held, which works because respond needs only
    // m_mutex.
    if (!commands::dispatch({*process.app, *process.state}, name, args, respond))
        respond(fail(commands::not_found_text(name)));
}

void Bridge::run_service(const std::string& page, const std::string& operation,
                         const nlohmann::json& args, const Respond& respond) {
    if (!args.is_object()) return respond(fail("invalid args: expected an object"));
    if (operation == "plugin:event|listen") {
        auto event = text_arg(args, "event");
        if (!event) return respond(std::unexpected(event.error()));
        auto handler = args.find("handler");
        if (handler == args.end() || !handler->is_number_integer())
            return respond(fail("invalid args `handler`: expected a callback identifier"));
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = m_next_listener++;
            m_listeners[id] = Listener{std::move(*event), handler->get<std::int64_t>(), page};
        }
        return respond(Json(id));
    }
    if (operation == "plugin:event|unlisten") {
        auto id = args.find("eventId");
        // A parsed non-negative whole number counts as unsigned, so 3 passes while -1 and 3.0 are
        // refused. An unknown identifier erases nothing and is still answered with null.
        if (id == args.end() || !id->is_number_unsigned())
            return respond(fail("invalid args `eventId`: expected a listener identifier"));
        {
            std::lock_guard lock(m_mutex);
            m_listeners.erase(id->get<std::uint64_t>());
        }
        return respond(Json(nullptr));
    }
    if (operation == "plugin:app|version") return respond(Json(m_context.config.version));
    if (operation == "plugin:path|home_dir") return respond(Json(m_home.string()));
    if (operation == "plugin:opener|open_url") {
        auto url = text_arg(args, "url");
        if (!url) return respond(std::unexpected(url.error()));
        // An explicit null counts as no chosen application.
        if (auto with = args.find("with"); with != args.end() && !with->is_null())
            return respond(fail("opening with a chosen application is not allowed"));
        if (!m_context.permissions.opener_allows(m_label, *url))
            return respond(fail(fmt::format("not allowed to open url {}", *url)));
        std::optional<std::string> failure;
        {
            // One lock covers both reading the failure and recording the address, so an address is
            // logged only when its opening is reported as successful.
            std::lock_guard lock(m_mutex);
            failure = m_opener_failure;
            if (!failure) m_opened.push_back(*url);
        }
        if (failure) return respond(fail(*failure));
        return respond(Json(nullptr));
    }
    if (operation == "plugin:opener|reveal_item_in_dir") {
        auto paths = args.find("paths");
        if (paths == args.end() || !paths->is_array() || paths->empty())
            return respond(fail("invalid args `paths`: expected a list of paths"));
        // The whole list is checked before anything is recorded, so one bad entry leaves the log
        // unchanged.
        for (const auto& path : *paths)
            if (!path.is_string()) return respond(fail("invalid args `paths`: expected texts"));
        {
            std::lock_guard lock(m_mutex);
            for (const auto& path : *paths) m_revealed.push_back(path.get<std::string>());
        }
        return respond(Json(nullptr));
    }
    if (operation == "plugin:dialog|open") return open_dialog(args, respond);
    respond(fail(fmt::format("{} is not a service of this shell", operation)));
}

void Bridge::open_dialog(const nlohmann::json& args, Respond respond) {
    nlohmann::json options = args.value("options", nlohmann::json::object());
    if (!options.is_object()) return respond(fail("invalid args `options`: expected an object"));
    std::unique_lock lock(m_mutex);
    // Goes through text to turn the sorted JSON type of the arguments into the ordered type of the
    // log. The options are recorded whether or not an answer is ready.
    m_dialogs.push_back(Json::parse(options.dump()));
    // Answers given in advance are used oldest first. A dialog waits only when none are queued,
    // and answer_dialog queues only when no dialog waits, so the two do not exist together.
    if (!m_dialog_answers.empty()) {
        Json answer = std::move(m_dialog_answers.front());
        m_dialog_answers.pop_front();
        lock.unlock();
        return respond(std::move(answer));
    }
    // Like the real dialog, the page's promise stays open until the user answers. A second
    // dialog while one waits (the window's are modal) takes the place of the first, which is
    // cancelled.
    std::optional<Respond> replaced = std::exchange(m_waiting_dialog, std::move(respond));
    lock.unlock();
    if (replaced) (*replaced)(Json(nullptr));
}

void Bridge::answer_dialog(Json answer) {
    std::unique_lock lock(m_mutex);
    if (!m_waiting_dialog) {
        m_dialog_answers.push_back(std::move(answer));
        return;
    }
    Respond respond = std::move(*m_waiting_dialog);
    // Moving the responder out leaves the optional engaged, so without this reset the next answer
    // would go to an emptied responder.
    m_waiting_dialog.reset();
    lock.unlock();
    respond(std::move(answer));
}

void Bridge::set_opener_failure(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_opener_failure = std::move(text);
}

Json Bridge::shell_log() {
    bool restarted = false;
    {
        // Taken because restart may replace the last process. After a restart the flag is that of
        // the new process, while the lists below still hold what was recorded earlier.
        std::lock_guard loop(m_loop);
        restarted = m_processes.back().app->restart_requested();
    }
    std::lock_guard lock(m_mutex);
    return Json{{"restartRequested", restarted},
                {"opened", m_opened},
                {"revealed", m_revealed},
                {"dialogs", m_dialogs},
                {"dialogWaiting", m_waiting_dialog.has_value()}};
}

}  // namespace web_bridge
