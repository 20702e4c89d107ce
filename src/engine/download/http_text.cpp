/*
 * Turns an answer's status into a result: 400 to 599 fail, 399 or 600 pass.
 */
#include "engine/download/http_text.hpp"

#include "http/client.hpp"

namespace engine::download {

Result<void> check_status(const Head& head) {
    if (head.status < 400 || head.status > 599) return {};
    return fail(http::status_error(head.status, head.reason, head.url));
}

}  // namespace engine::download
