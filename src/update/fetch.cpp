#include "update/fetch.hpp"

#include <curl/curl.h>

#include <memory>

#include "http/client.hpp"

namespace update {
namespace {

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& out = *static_cast<Fetched*>(user);
    std::string_view line(data, size * count);
    if (auto status = http::parse_status_line(line)) {
        // Each answer of a redirect chain starts with its status line; the last one counts.
        out.status = status->code;
        out.reason = std::move(status->reason);
        out.body.clear();
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& out = *static_cast<Fetched*>(user);
    // The body of a refusal is of no use to anyone: stop before reading it.
    if (!is_success(out.status)) return 0;
    out.body.append(data, size * count);
    return size * count;
}

}  // namespace

Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                      const platform::Settings& settings) {
    http::EasyHandle easy(curl_easy_init());
    if (!easy) return fail(http::builder_error());
    curl_slist* raw = nullptr;
    for (const auto& header : headers) raw = curl_slist_append(raw, header.c_str());
    http::HeaderList list(raw);

    Fetched out;
    CURL* e = easy.get();
    if (!http::configure_easy(e, settings)) return fail(http::builder_error());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);

    const CURLcode rc = curl_easy_perform(e);
    if (rc == CURLE_TOO_MANY_REDIRECTS) return fail(http::redirect_error(url));
    if (out.status == 0) return fail(http::sending_error(url));
    if (rc != CURLE_OK && is_success(out.status)) return fail(http::decode_error());
    // HTTP/2 carries no reason phrase.
    if (out.reason.empty()) out.reason = http::standard_reason(out.status);
    return out;
}

}  // namespace update
