#include "engine/download/http_text.hpp"

#include <fmt/format.h>

namespace engine::download {
namespace {

const char* standard_reason(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

}  // namespace

Result<void> check_status(const Head& head) {
    if (head.status < 400 || head.status > 599) return {};
    std::string reason = head.reason.empty() ? standard_reason(head.status) : head.reason;
    std::string status = reason.empty() ? fmt::format("{}", head.status)
                                        : fmt::format("{} {}", head.status, reason);
    const char* kind = head.status < 500 ? "client" : "server";
    return fail(fmt::format("HTTP status {} error ({}) for url ({})", kind, status, head.url));
}

}  // namespace engine::download
