/*
 * Builds a GTK window around a WebKit view, loads the start page from the asset origin and passes
 * the view's events on to the GtkShell. The constructor installs scripts and message handlers
 * before it creates the view and starts the load, so the first document already has them. Calls
 * from the page arrive in on_invoke with a reply that may be answered later and from another
 * thread. Navigation passes through on_decide_policy, which either lets it proceed, drops it or
 * hands the link to the system's opener. Destruction clears m_window and m_view, which later calls
 * test before touching GTK.
 */
#include <array>
#include <string_view>

#include "platform/linux/opener.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/global_scripts.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

constexpr std::string_view test_channel = "qmxTest";

// Returns a new reference that the caller must release, or null when no pixbuf could be made.
// Pixels are four bytes each with no padding between rows, so an icon 32 pixels wide has a row
// stride of 128 bytes.
GdkPixbuf* icon_pixbuf(const run::Rgba& icon) {
    // The pixbuf copies the pixels, so it does not depend on the compiled-in bytes' layout.
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    // Drops this function's own reference; the pixbuf holds another for as long as it needs the
    // bytes.
    g_bytes_unref(bytes);
    return pixbuf;
}

// Compares without regard to case, so "HTTPS:" matches too. The colon is part of each entry, which
// keeps a longer scheme such as "httpx:" from matching, and the size test stops the comparison
// from reading past the end of a short address.
bool link_scheme_opens_outside(std::string_view uri) {
    constexpr std::array<std::string_view, 4> schemes = {"http:", "https:", "mailto:", "tel:"};
    for (auto scheme : schemes)
        if (uri.size() >= scheme.size() &&
            g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
            return true;
    return false;
}

// The opener's setting for links: a primary-button click on a web, mail or telephone link that
// targets a new window, or on any such link with Ctrl or Shift (but not Alt or Super) held.
bool opens_in_browser(WebKitNavigationAction* action, bool new_window, const char* uri) {
    if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_get_mouse_button(action) != 1)
        return false;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    bool ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    bool command_or_alt = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
    // Modifiers matter only for a link that stays in this window. Ctrl+Alt on such a link gives
    // false, while the same click on a link that targets a new window goes on to the scheme test.
    if (!new_window && !(ctrl_or_shift && !command_or_alt)) return false;
    return link_scheme_opens_outside(uri);
}

// The slash must follow the origin directly. Without that test, an address whose host merely
// begins with the origin's text would count as local.
bool is_local_page(std::string_view uri) {
    return uri.starts_with(asset_origin) && uri.substr(asset_origin.size()).starts_with("/");
}

}  // namespace

Window::Window(GtkShell& shell, const run::WindowConfig& config)
    : m_shell(shell), m_label(config.label) {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, config.title.c_str());
    gtk_window_set_default_size(m_window, config.width, config.height);
    // The other limits stay zero and are not consulted, because the hint mask names the minimum
    // size alone.
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(m_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(m_window, config.resizable);
    gtk_window_set_decorated(m_window, config.decorations);
    gtk_window_set_accept_focus(m_window, TRUE);
    gtk_window_set_focus_on_map(m_window, config.focus);
    if (config.center) gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(shell.context().default_window_icon)) {
        gtk_window_set_icon(m_window, icon);
        // The window took its own reference, so this one can go.
        g_object_unref(icon);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    install_scripts(manager);
    // These three properties can be set only while the view is being constructed, hence
    // g_object_new with a property list. The manager already carries its scripts and handlers at
    // this point.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                          "web-context", webkit_web_context_get_default(),
                                          "is-controlled-by-automation",
                                          shell.hooks().automation ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    // WebDriver ends its session by closing the view; the window (and the launcher) goes with it.
    g_signal_connect(m_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* window = static_cast<Window*>(self);
                         // Destroying the window runs on_destroy, which clears m_window, so a
                         // later "close" finds nothing left to destroy.
                         if (window->m_window) gtk_widget_destroy(GTK_WIDGET(window->m_window));
                     }),
                     this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // The handlers receive this object as a bare pointer, so it must stay at the same address and
    // outlive the signals of the view, the manager and the window.
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    // config.url is relative to the origin and has no leading slash of its own: "index.html"
    // becomes the origin followed by "/index.html". The joining slash is also what is_local_page
    // looks for when on_decide_policy sees this first load.
    std::string start = std::string(asset_origin) + "/" + config.url;
    webkit_web_view_load_uri(m_view, start.c_str());
    // Requested before the window is shown, so that it appears in the wanted state instead of
    // changing after it is on screen.
    if (config.maximized) gtk_window_maximize(m_window);
    if (config.fullscreen) gtk_window_fullscreen(m_window);
    if (config.minimized) gtk_window_iconify(m_window);
    // A window configured as hidden still loads its page; show() can reveal it later.
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(m_window));
        if (config.focus) gtk_window_present(m_window);
    }
}

// Must run before the first load, since a document start script added later would miss that page.
// The bridge is added ahead of the global scripts, so they run after it. Scripts go to the top
// frame alone, not to embedded frames.
void Window::install_scripts(WebKitUserContentManager* manager) {
    auto add = [&](std::string_view source, WebKitUserScriptInjectionTime when) {
        // WebKit wants a terminated C string, which a string_view does not promise, so the text is
        // copied.
        std::string text(source);
        WebKitUserScript* script = webkit_user_script_new(
            text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    };
    add(bridge_script(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    for (auto script : m_shell.context().global_scripts)
        add(script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);

    std::string channel(invoke_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel.c_str(),
                                                                           nullptr);
    // The part after "::" is the signal's detail: on_invoke is called for messages on this channel
    // and not for those on the test channel.
    std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_invoke), this);

    const DevHooks& hooks = m_shell.hooks();
    if (!hooks.page_script.empty())
        add(hooks.page_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    // Without the hook the test channel is not registered at all, so the page has no such handler
    // to post to.
    if (hooks.on_test_message) {
        std::string test(test_channel);
        webkit_user_content_manager_register_script_message_handler(manager, test.c_str());
        std::string test_signal = "script-message-received::" + test;
        g_signal_connect(manager, test_signal.c_str(), G_CALLBACK(on_test_message), this);
    }
}

// False once the window is destroyed, and also while the view has no address yet.
bool Window::shows_local_page() const {
    if (!m_view) return false;
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri && is_local_page(uri);
}

Result<void> Window::unminimize() {
    if (!m_window) return fail("the window is closed");
    gtk_window_deiconify(m_window);
    return {};
}

Result<void> Window::show() {
    if (!m_window) return fail("the window is closed");
    gtk_widget_show_all(GTK_WIDGET(m_window));
    return {};
}

Result<void> Window::set_focus() {
    if (!m_window) return fail("the window is closed");
    gtk_window_present(m_window);
    return {};
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    // Cleared before the shell is told, so that anything window_closed calls on this window sees
    // it as closed and does not use the dying widgets.
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_shell.window_closed(*window);
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = static_cast<Window*>(self);
        window->m_shell.page_changed(*window);
    }
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling. With
// browser opening enabled, Ctrl and a primary click on an https link opens it outside, while a
// plain click on the same link in this window is dropped by the later test. The browser test must
// come first, or the drop would swallow both.
gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (window->m_shell.opens_links_in_browser() && uri &&
        opens_in_browser(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, uri)) {
        webkit_policy_decision_ignore(decision);
        // A link the system cannot open leaves the page as it is; there is nobody to tell.
        (void)platform::open_url(uri);
        return TRUE;
    }
    // The window shows its own page and nothing else: a plain link, a script, a form or a file or
    // address dropped on the window would replace the launcher with a page that cannot reach it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !(uri && is_local_page(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// TRUE tells WebKit that the reply is taken care of, even when the answer comes after this
// function has returned. A message that is not a string is answered with a failure at once and
// does not reach the shell.
gboolean Window::on_invoke(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<Window*>(self);
    // The last holder of the reply may be a task's thread; WebKit objects are released on the
    // main thread all the same.
    auto pending = main_thread::owned(new PendingReply(reply));
    if (!jsc_value_is_string(message)) {
        pending->answer(fail("an invocation must be JSON text"));
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    window->m_shell.invoke(*window, text ? text : "", std::move(pending));
    // Freed after invoke returns, since the text is passed to that call from this buffer.
    g_free(text);
    return TRUE;
}

void Window::on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                             gpointer self) {
    auto* window = static_cast<Window*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    char* text = jsc_value_to_string(value);
    if (window->m_shell.hooks().on_test_message)
        window->m_shell.hooks().on_test_message(text ? text : "");
    // The text is a fresh allocation and is freed here; the value belongs to the message and is
    // not.
    g_free(text);
}

}  // namespace shell
