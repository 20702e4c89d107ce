/*
 * Answers requests under the asset scheme from the asset table. Registration passes WebKit the
 * table's address as user data; the handler gets it back with a request, looks up the path and
 * finishes with either a not-found error or a 200 response that streams the bytes. No state is
 * kept between requests.
 */
#include "shell/asset_scheme.hpp"

#include <string>

namespace shell {
namespace {

void answer_request(WebKitURISchemeRequest* request, gpointer table_ptr) {
    const auto& table = *static_cast<const run::AssetTable*>(table_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = run::serve(table, path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the move below, which leaves the source string's length unspecified.
    gsize size = served->bytes.size();
    // The stream can be read after this function returns, so the bytes move into a heap string
    // that lives until the last reference to the GBytes goes.
    auto* heap = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const run::AssetTable& table) {
    std::string scheme(asset_scheme);
    // The cast only fits the C signature; the handler reads the table as const.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request,
                                           const_cast<run::AssetTable*>(&table), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Module scripts are fetched in CORS mode, so the scheme must take part in CORS.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell
