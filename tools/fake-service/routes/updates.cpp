// The launcher update document ("/launcher/latest") and the packages it points at.

#include <fmt/format.h>

#include "service_state.hpp"

namespace fake {

// Serves the launcher update document that tests set, either word for word through set_latest or
// built by set_update around a stored package. A status of 204 or an empty body gives an answer
// without content.
Reply FakeService::Impl::get_latest(const Request&) {
    auto [status, body] = locked([&] { return std::pair{latest_status, latest_body}; });
    if (status == 204 || body.empty()) {
        Reply out;
        out.status = status;
        return out;
    }
    return json_body(status, body);
}

void FakeService::set_latest(int status, std::string body) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->latest_status = status;
    m_impl->latest_body = std::move(body);
}

void FakeService::set_update(const std::string& version, const std::string& notes,
                             std::string package, const std::string& signature) {
    std::string key = fmt::format("launcher/{}/quillmoss-launcher.tar.gz", version);
    // The package is stored before the document is published, so the address in it already leads
    // to an object. That address stops working after 24 hours.
    put_object(key, std::move(package));
    std::string url = signed_url(key, std::chrono::hours(24));
    Json doc{{"version", version},
             {"notes", notes},
             {"portable", {{"darwin-x86_64", url}}},
             {"platforms", {{"darwin-x86_64", {{"url", url}, {"signature", signature}}}}}};
    set_latest(200, doc.dump());
}

}  // namespace fake
