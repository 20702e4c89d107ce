/*
 * Hands addresses and files to the desktop through GIO. Revealing files first asks the file
 * manager over the session bus, and when that fails opens the containing folder through the same
 * `open_url` that serves web addresses.
 */
#include "platform/linux/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace platform {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of `raw` and frees it, so the caller must not touch the error afterwards; null
// gives the fallback.
std::string error_text(GError* raw, std::string_view fallback) {
    ErrorPtr error(raw);
    return error ? std::string(error->message) : std::string(fallback);
}

std::string file_uri(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

Result<void> show_items_over_dbus(const std::vector<std::string>& paths) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail(error_text(error, "no session bus"));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    // Blocks for at most 5000 ms. g_variant_new uses up the builder, and the call takes the
    // floating parameters, so neither is freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Released before the reply is looked at, so that both outcomes give the reference back.
    g_object_unref(bus);
    if (!reply) return fail(error_text(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> open_url(std::string_view url) {
    GError* error = nullptr;
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
        return fail(error_text(error, "cannot open " + text));
    return {};
}

Result<void> reveal_items(const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("no path to reveal");
    if (show_items_over_dbus(paths)) return {};
    GFile* file = g_file_new_for_path(paths.front().c_str());
    GFile* parent = g_file_get_parent(file);
    // The root folder has no parent, so "/" is opened itself.
    std::string folder = file_uri(parent ? g_file_peek_path(parent) : paths.front());
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return open_url(folder);
}

}  // namespace platform
