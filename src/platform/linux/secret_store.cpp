#include "platform/linux/secret_store.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema generic = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        // Matched by service and account alone, so that entries written by other tools
        // (secret-tool) are found too.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &generic;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

std::string describe(const char* action, GError* error) {
    return fmt::format("{} the system keyring: {}", action,
                       error && error->message ? error->message : "unknown failure");
}

}  // namespace

Result<std::optional<std::string>> SecretStore::read(std::string_view service,
                                                     std::string_view account) {
    std::string s(service), a(account);
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_password_lookup_binary_sync(schema(), nullptr, &raw_error, "service", s.c_str(),
                                           "account", a.c_str(), static_cast<char*>(nullptr)));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return fail(describe("cannot read from", error.get()));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(data, length));
}

Result<void> SecretStore::write(std::string_view service, std::string_view account,
                                std::string_view secret, const StopFlag& stop) {
    std::string s(service), a(account);
    auto label = fmt::format("{} {}", s, a);
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

    // A keyring that is locked, or a default keyring that does not exist yet, makes the service
    // show its prompt and answer only once the member has. The call runs on a main context of
    // this thread's own, woken every 100 ms to look at the stop flag; cancelling it dismisses the
    // prompt.
    struct Outcome {
        bool done = false;
        gboolean stored = FALSE;
        GError* error = nullptr;
    } outcome;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    secret_password_store_binary(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            out->stored = secret_password_store_finish(result, &out->error);
            out->done = true;
        },
        &outcome, "service", s.c_str(), "account", a.c_str(), static_cast<char*>(nullptr));
    bool stopped = false;
    while (!outcome.done) {
        if (!stopped && stop.raised()) {
            stopped = true;
            g_cancellable_cancel(cancellable);
        }
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // What the call left on the context (replies to its last messages) runs before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(cancellable);

    std::unique_ptr<GError, ErrorDeleter> error(outcome.error);
    if (outcome.stored && !error) return {};
    if (stopped) return fail_cancelled();
    // The service's own words: the caller says which store it was.
    return fail(error && error->message ? std::string(error->message)
                                        : std::string("the system keyring refused the entry"));
}

Result<void> SecretStore::erase(std::string_view service, std::string_view account) {
    std::string s(service), a(account);
    GError* raw_error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw_error, "service", s.c_str(), "account",
                                   a.c_str(), static_cast<char*>(nullptr));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return fail(describe("cannot delete from", error.get()));
    if (!removed) return fail("the system keyring holds no such entry");
    return {};
}

}  // namespace platform
