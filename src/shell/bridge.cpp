// The page's invoke channel: the program's commands through the dispatcher, and the shell's own
// services behind the permission table. Events go the other way, to the page's listeners.

#include <fmt/format.h>

#include "platform/linux/opener.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view service_prefix = "plugin:";

std::string answer_text(const commands::Answer& answer) {
    Json envelope = answer ? Json{{"ok", *answer}} : Json{{"err", answer.error().message}};
    return envelope.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A text argument of a service call, or the reason it is missing.
Result<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return fail(fmt::format("invalid args `{}`: expected a text", key));
    return it->get<std::string>();
}

// The JavaScript context the answers are made in, for as long as the process lives. Not the
// message's: WebKit lets go of the context it made a message's value in once no message has come
// for about ten seconds, and makes a new one for the next message. An answer made later in the old
// context (a pair_check that waited on the keyring's prompt, say), whose engine then ended with
// the reply's last reference, corrupted the engine's memory: the process died in its string
// hashing, or in its allocator with "deallocation did fail".
JSCContext* answer_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
}

}  // namespace

PendingReply::PendingReply(WebKitScriptMessageReply* reply)
    : m_reply(webkit_script_message_reply_ref(reply)) {}

PendingReply::~PendingReply() {
    if (!m_answered) answer(fail("the invocation was dropped without an answer"));
    webkit_script_message_reply_unref(m_reply);
}

void PendingReply::answer(const commands::Answer& answer) {
    if (m_answered) return;
    m_answered = true;
    std::string text = answer_text(answer);
    JSCValue* value = jsc_value_new_string(answer_context(), text.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
}

void GtkShell::invoke(Window& window, std::string_view message,
                      std::shared_ptr<PendingReply> reply) {
    // Whatever thread answers, the page's promise is settled on the main thread.
    Respond respond = [reply](commands::Answer answer) {
        main_thread::post([reply, answer = std::move(answer)] { reply->answer(answer); });
    };
    // Only the embedded front end may use the launcher; a page from elsewhere that ended up in the
    // window gets nothing, commands included.
    if (!window.shows_local_page())
        return respond(fail("invocations are accepted only from the launcher's own pages"));

    nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
        !parsed["cmd"].is_string())
        return respond(fail("an invocation needs a command name"));
    std::string name = parsed["cmd"].get<std::string>();
    nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();

    if (name.starts_with(service_prefix)) {
        const auto& permissions = m_context->permissions;
        if (!permissions.allows(window.label(), true, name))
            return respond(fail(run::not_allowed_text(name, window.label())));
        return run_service(window, name, args, std::move(respond));
    }
    if (!m_invoke(*this, *m_state, name, args, respond))
        respond(fail(commands::not_found_text(name)));
}

void GtkShell::run_service(Window& window, std::string_view operation, const nlohmann::json& args,
                           Respond respond) {
    if (!args.is_object()) return respond(fail("invalid args: expected an object"));
    if (operation == "plugin:event|listen") return listen(window, args, respond);
    if (operation == "plugin:event|unlisten") return unlisten(args, respond);
    if (operation == "plugin:app|version") return respond(Json(m_context->config.version));
    // The front end's default install root lives in the user's home folder.
    if (operation == "plugin:path|home_dir") return respond(Json(std::string(g_get_home_dir())));
    if (m_opener && operation == "plugin:opener|open_url") return open_url(window, args, respond);
    if (m_opener && operation == "plugin:opener|reveal_item_in_dir")
        return reveal_item_in_dir(args, std::move(respond));
    if (m_dialog && operation == "plugin:dialog|open")
        return open_dialog(window, args, std::move(respond));
    respond(fail(fmt::format("{} is not a service of this shell", operation)));
}

void GtkShell::listen(Window& window, const nlohmann::json& args, const Respond& respond) {
    auto event = text_arg(args, "event");
    if (!event) return respond(std::unexpected(event.error()));
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer())
        return respond(fail("invalid args `handler`: expected a callback identifier"));
    std::uint64_t id = m_next_listener++;
    m_listeners[id] = Listener{std::move(*event), handler->get<std::int64_t>(), &window};
    respond(Json(id));
}

void GtkShell::unlisten(const nlohmann::json& args, const Respond& respond) {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned())
        return respond(fail("invalid args `eventId`: expected a listener identifier"));
    m_listeners.erase(id->get<std::uint64_t>());
    respond(Json(nullptr));
}

void GtkShell::open_url(Window& window, const nlohmann::json& args, const Respond& respond) {
    auto url = text_arg(args, "url");
    if (!url) return respond(std::unexpected(url.error()));
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
        return respond(fail("opening with a chosen application is not allowed"));
    if (!m_context->permissions.opener_allows(window.label(), *url))
        return respond(fail(fmt::format("not allowed to open url {}", *url)));
    auto opened = platform::open_url(*url);
    respond(opened ? commands::Answer(Json(nullptr)) : std::unexpected(opened.error()));
}

void GtkShell::reveal_item_in_dir(const nlohmann::json& args, Respond respond) {
    auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array() || paths->empty())
        return respond(fail("invalid args `paths`: expected a list of paths"));
    std::vector<std::string> items;
    for (const auto& path : *paths) {
        if (!path.is_string()) return respond(fail("invalid args `paths`: expected texts"));
        items.push_back(path.get<std::string>());
    }
    // Asking the file manager may wait on D-Bus; the window stays responsive meanwhile.
    spawn([items = std::move(items), respond = std::move(respond)] {
        auto shown = platform::reveal_items(items);
        respond(shown ? commands::Answer(Json(nullptr)) : std::unexpected(shown.error()));
    });
}

void GtkShell::open_dialog(Window& window, const nlohmann::json& args, Respond respond) {
    nlohmann::json options = args.value("options", nlohmann::json::object());
    if (!options.is_object()) return respond(fail("invalid args `options`: expected an object"));
    bool directory = options.value("directory", false) == true;
    std::string title = options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : std::string(directory ? "Choose a folder" : "Choose a file");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), window.gtk(),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        std::string start = options["defaultPath"].get<std::string>();
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
    auto* pending = new Respond(std::move(respond));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto& answer = *static_cast<Respond*>(data);
            Json chosen = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                    chosen = path;
                    g_free(path);
                }
            }
            answer(Json(std::move(chosen)));
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Respond*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string name(event);
    std::string text = payload.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    main_thread::post(
        [this, name = std::move(name), text = std::move(text)] { deliver(name, text); });
}

void GtkShell::deliver(const std::string& event, const std::string& payload) {
    std::string name = Json(event).dump();
    for (const auto& [id, listener] : m_listeners) {
        if (listener.event != event || !listener.window->view()) continue;
        std::string script = fmt::format(
            "window.__QMX__&&window.__QMX__.deliver({},{{\"event\":{},\"id\":{},\"payload\":{}}})",
            listener.handler, name, id, payload);
        webkit_web_view_evaluate_javascript(listener.window->view(), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void GtkShell::page_changed(Window& window) {
    std::erase_if(m_listeners, [&](const auto& entry) { return entry.second.window == &window; });
}

}  // namespace shell
