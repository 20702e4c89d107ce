// The server core of the fake service: the two TLS listeners, request parsing and the request log,
// routing, fault injection and writing answers out. The routes themselves live under routes/.

#include <sys/socket.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include "service_state.hpp"

namespace fake {

// A TLS server whose queue of connections not yet accepted is long enough for a client that
// opens all its connections at once. The HTTP library listens with a queue of five; when it
// overflows, the kernel drops the connection attempt and the client tries again only a second
// later, which a benchmark then counts as the launcher's (or curl's) time. Listening again on a
// listening socket changes only the queue's length.
class Listener : public httplib::SSLServer {
  public:
    using httplib::SSLServer::SSLServer;
    void lengthen_accept_queue() { ::listen(svr_sock_, SOMAXCONN); }
};

struct Listeners {
    std::unique_ptr<Listener> servers[2];
    std::thread threads[2];
};

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(percent_decode(piece, true), "");
        else
            out.emplace_back(percent_decode(piece.substr(0, eq), true),
                             percent_decode(piece.substr(eq + 1), true));
    }
    return out;
}

// One endpoint under the API prefix: its method, whether it needs the bearer token, and the
// route that answers it.
struct Route {
    std::string_view endpoint;
    std::string_view method;
    bool authed;
    Reply (FakeService::Impl::*answer)(const Request&);
};

using I = FakeService::Impl;
constexpr Route routes[] = {
    {"/session/start", "POST", false, &I::post_session_start},
    {"/session/poll", "POST", false, &I::post_session_poll},
    {"/me", "GET", true, &I::get_me},
    {"/library", "GET", true, &I::get_library},
    {"/calendar", "GET", true, &I::get_calendar},
    {"/sign", "POST", true, &I::post_sign},
    {"/manifest", "GET", true, &I::get_manifest},
    {"/bundle", "POST", true, &I::post_bundle},
    {"/launcher/latest", "GET", false, &I::get_latest},
};

// How much of a body one call of the content provider sends.
constexpr std::uint64_t send_step = 1024 * 1024;
constexpr std::size_t gather_limit = 64 * 1024;

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
                   hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Reply json_reply(int status, std::string text) {
    Reply out;
    out.status = status;
    out.kind = Reply::Kind::text;
    out.type = json_type;
    out.text = std::move(text);
    return out;
}

Reply error_reply(int status, std::string_view code, std::string_view message) {
    return json_reply(
        status, Json{{"code", code}, {"message", message}, {"data", {{"status", status}}}}.dump());
}

Reply json_body(int status, const std::string& text) {
    Reply out;
    out.status = status;
    out.kind = Reply::Kind::stream;
    out.type = json_type;
    out.body.add(blob(text));
    return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

std::string Request::endpoint() const {
    if (!path.starts_with(api_prefix)) return "";
    return path.substr(api_prefix.size());
}

namespace {

// `n` bytes of filler for a huge answer: one shared block repeated, so the answer costs no memory
// of its own.
Body generated_body(std::uint64_t n) {
    static const Blob block = blob(std::string(std::size_t{1} << 20, ' '));
    Body body;
    for (; n > 0; n -= std::min<std::uint64_t>(n, block->size()))
        body.add(block, 0, static_cast<std::size_t>(std::min<std::uint64_t>(n, block->size())));
    return body;
}

// Serves `reply.body` from `reply.offset` with the body faults applied.
void send_body(FakeService::Impl& impl, httplib::Response& res, Reply&& reply) {
    if (reply.fault && reply.fault->kind == FaultKind::huge) {
        reply.body = generated_body(reply.fault->at);
        reply.offset = 0;
        reply.chunked = true;
    }
    struct State {
        Body body;
        std::uint64_t offset;
        std::optional<Fault> fault;
        bool stalled = false;
    };
    auto st = std::make_shared<State>(State{std::move(reply.body), reply.offset, reply.fault});
    std::uint64_t length = st->body.size - st->offset;
    const bool chunked = reply.chunked;
    auto provide = [&impl, st, length, chunked](std::size_t pos, httplib::DataSink& sink) -> bool {
        const auto& f = st->fault;
        bool limit = f && (f->kind == FaultKind::cut || f->kind == FaultKind::stall);
        if (limit && pos >= f->at) {
            if (f->kind == FaultKind::cut) return false;
            if (!st->stalled && !impl.wait_stall()) return false;
            st->stalled = true;
        }
        std::uint64_t end = std::min<std::uint64_t>(length, pos + send_step);
        if (limit && !st->stalled && pos < f->at) end = std::min<std::uint64_t>(end, f->at);
        if (f && f->kind == FaultKind::trickle) {
            if (pos > 0 && !impl.pause(f->pause_ms)) return false;
            end = std::min<std::uint64_t>(end, pos + std::max<std::uint64_t>(f->at, 1));
        }
        // Short pieces (frame headers, the closing frame) are gathered and go out with the
        // start of the next long one: written alone, each would leave as a packet (and a
        // chunk) of its own.
        std::string gathered;
        while (pos < end) {
            std::string_view run = st->body.piece(st->offset + pos, end - pos);
            if (run.empty()) return false;
            const std::size_t run_size = run.size();
            std::string damaged;
            if (f && f->kind == FaultKind::corrupt && f->at >= pos && f->at < pos + run_size) {
                // Only the one damaged stretch is copied.
                damaged = std::string(run);
                damaged[f->at - pos] = static_cast<char>(~damaged[f->at - pos]);
                run = damaged;
            }
            if (run.size() < gather_limit) {
                gathered.append(run);
            } else {
                if (!gathered.empty()) {
                    const std::size_t take = std::min(run.size(), gather_limit);
                    gathered.append(run.substr(0, take));
                    run.remove_prefix(take);
                    if (!sink.write(gathered.data(), gathered.size())) return false;
                    gathered.clear();
                }
                if (!run.empty() && !sink.write(run.data(), run.size())) return false;
            }
            if (gathered.size() >= gather_limit) {
                if (!sink.write(gathered.data(), gathered.size())) return false;
                gathered.clear();
            }
            pos += run_size;
        }
        if (!gathered.empty() && !sink.write(gathered.data(), gathered.size())) return false;
        if (chunked && end >= length) sink.done();
        return true;
    };
    res.set_header("Cache-Control", "no-store");
    // An empty body needs no provider; without one the answer still carries its
    // "Content-Length: 0", which the client needs to see the end of an empty file (a provider of
    // no bytes leaves the answer without a length, and the client waiting for its end). Only a
    // cut or a stall does something to an empty body.
    const bool acts_on_empty =
        st->fault && (st->fault->kind == FaultKind::cut || st->fault->kind == FaultKind::stall);
    if (!chunked && length == 0 && !acts_on_empty) {
        res.set_content(std::string(), reply.type);
        return;
    }
    if (chunked)
        res.set_chunked_content_provider(reply.type, provide);
    else
        res.set_content_provider(length, reply.type,
                                 [provide](std::size_t pos, std::size_t, httplib::DataSink& sink) {
                                     return provide(pos, sink);
                                 });
}

void write_reply(FakeService::Impl& impl, httplib::Response& res, Reply&& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    switch (reply.kind) {
        case Reply::Kind::none:
            break;
        case Reply::Kind::text:
            res.set_content(reply.text, reply.type);
            break;
        case Reply::Kind::stream:
            send_body(impl, res, std::move(reply));
            break;
    }
}

Request record(FakeService::Impl& impl, const httplib::Request& req, int listener) {
    Request r;
    r.method = req.method;
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.params = parse_query(r.query);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.listener = listener;
    std::lock_guard lock(impl.mutex);
    impl.log.push_back(r);
    return r;
}

// The answer of an API endpoint: a raw answer set by a test, an injected fault, the method and
// token checks, then the route.
Reply answer_endpoint(FakeService::Impl& impl, const std::string& ep, const Request& r) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(impl.mutex);
        if (auto it = impl.raw.find(ep); it != impl.raw.end()) {
            Reply out;
            out.status = it->second.status;
            if (!it->second.body.empty() || it->second.status != 204) {
                out.kind = Reply::Kind::text;
                out.text = it->second.body;
                out.type = it->second.content_type;
            }
            return out;
        }
        fault = impl.take_fault({ep}, r.header("Range").has_value());
    }
    if (fault)
        if (auto early = impl.fault_reply(*fault, r)) return std::move(*early);
    const Route* route = nullptr;
    for (const auto& candidate : routes)
        if (candidate.endpoint == ep) route = &candidate;
    if (route == nullptr) return error_reply(404, "rest_no_route", "No route");
    if (route->method != r.method) return error_reply(405, "rest_no_route", "Method not allowed");
    if (route->authed && !impl.authorized(r))
        return error_reply(401, "rest_forbidden", "Invalid or missing token.");
    Reply out = (impl.*route->answer)(r);
    if (out.kind == Reply::Kind::stream) out.fault = fault;
    return out;
}

void handle(FakeService::Impl& impl, const httplib::Request& req, httplib::Response& res,
            int listener) {
    // Range is answered by the storage route, not by the library, so that 206/416 follow the
    // storage rules.
    const_cast<httplib::Request&>(req).ranges.clear();
    Request r = record(impl, req, listener);
    if (r.path.starts_with("/storage/")) return write_reply(impl, res, impl.get_storage(r));
    if (r.path == "/" && r.method == "GET" && r.param("qmx_pair"))
        return write_reply(impl, res, impl.get_pairing_page(r));
    std::string ep = r.endpoint();
    if (ep.empty()) return write_reply(impl, res, error_reply(404, "rest_no_route", "No route"));
    write_reply(impl, res, answer_endpoint(impl, ep, r));
}

}  // namespace

FakeService::Impl::Impl() = default;
FakeService::Impl::~Impl() = default;

std::string FakeService::Impl::host_of(int listener) const {
    return fmt::format("{}:{}", listener == 0 ? "127.0.0.1" : "localhost", ports[listener]);
}

std::optional<Fault> FakeService::Impl::take_fault(const std::vector<std::string>& targets,
                                                   bool has_range) {
    for (auto& e : faults) {
        if (e.fault.times == 0) continue;
        if (std::find(targets.begin(), targets.end(), e.target) == targets.end()) continue;
        const bool range_only = e.fault.kind == FaultKind::range_416 ||
                                e.fault.kind == FaultKind::range_whole ||
                                e.fault.kind == FaultKind::range_other;
        if (range_only && !has_range) continue;
        if (e.fault.skip > 0) {
            --e.fault.skip;
            continue;
        }
        if (e.fault.times > 0) --e.fault.times;
        return e.fault;
    }
    return std::nullopt;
}

std::optional<Reply> FakeService::Impl::fault_reply(const Fault& f, const Request& r) const {
    switch (f.kind) {
        case FaultKind::status:
        case FaultKind::range_416:
            return error_reply(f.status, "injected", "injected fault");
        case FaultKind::redirect:
        case FaultKind::to_http: {
            int to = f.other_host ? 1 - r.listener : r.listener;
            std::string url = fmt::format(
                "{}://{}{}", f.kind == FaultKind::to_http ? "http" : "https", host_of(to), r.path);
            if (!r.query.empty()) url += "?" + r.query;
            Reply out;
            out.status = f.status != 0 ? f.status : 302;
            out.headers.emplace_back("Location", url);
            return out;
        }
        default:
            return std::nullopt;
    }
}

bool FakeService::Impl::wait_stall() {
    std::unique_lock lock(mutex);
    auto epoch = stall_epoch;
    ++stalls_waiting;
    stall_cv.wait(lock, [&] { return stopping || stall_epoch != epoch; });
    --stalls_waiting;
    return !stopping;
}

bool FakeService::Impl::pause(int ms) {
    std::unique_lock lock(mutex);
    return !stall_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
}

void FakeService::Impl::start() {
    char tmpl[] = "/tmp/qmx-fake-service-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    temp_dir = tmpl;
    auto id = make_identity(temp_dir);
    if (!id) throw std::runtime_error(id.error().message);
    identity = std::move(*id);
    unsigned char s[32];
    RAND_bytes(s, sizeof s);
    secret.assign(reinterpret_cast<char*>(s), sizeof s);
    tokens.insert(options.token);
    pair_token = options.token;
    me = Json{{"userId", 1}, {"name", "Test Member"}, {"tier", 5}, {"source", "patreon"}};

    listeners = std::make_unique<Listeners>();
    for (int i = 0; i < 2; ++i) {
        auto& svr = listeners->servers[i];
        svr = std::make_unique<Listener>(identity.cert.get(), identity.key.get());
        if (!svr->is_valid()) throw std::runtime_error("cannot set up TLS");
        // Each open connection holds a worker: the main listener needs enough for a full set
        // of parallel downloads (24) plus a few calls and stalled answers; the second one only
        // sees redirects. A short keep-alive keeps idle connections from holding workers.
        std::size_t workers = i == 0 ? 40 : 8;
        svr->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        svr->set_keep_alive_timeout(2);
        // The library's default closes a connection after five requests, so a client that keeps
        // its connections (as the launcher does) paid a new handshake every fifth request and
        // raced the close with its next request.
        svr->set_keep_alive_max_count(100000);
        // Headers and body go out in separate writes; without this each answer waits for
        // the client's delayed acknowledgement of the first before the second leaves.
        svr->set_tcp_nodelay(true);
        svr->set_payload_max_length(64 * 1024 * 1024);
        auto h = [this, i](const httplib::Request& req, httplib::Response& res) {
            handle(*this, req, res, i);
        };
        svr->Get(".*", h);
        svr->Post(".*", h);
        svr->Put(".*", h);
        svr->Delete(".*", h);
        svr->Patch(".*", h);
        svr->Options(".*", h);
        // httplib refuses a POST that carries neither Content-Length nor chunked encoding; a
        // web server takes it as an empty body, and the launcher's bodiless POST may be sent
        // that way.
        svr->set_pre_routing_handler([h](const httplib::Request& req, httplib::Response& res) {
            bool body_framed =
                req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
            if (req.method == "GET" || req.method == "HEAD" || body_framed)
                return httplib::Server::HandlerResponse::Unhandled;
            h(req, res);
            return httplib::Server::HandlerResponse::Handled;
        });
        int port = (i == 0 && options.port != 0) ? options.port : 0;
        if (port != 0) {
            if (!svr->bind_to_port("127.0.0.1", port))
                throw std::runtime_error(fmt::format("cannot listen on port {}", port));
        } else {
            port = svr->bind_to_any_port("127.0.0.1");
            if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        svr->lengthen_accept_queue();
        ports[i] = port;
        listeners->threads[i] = std::thread([s = svr.get()] { s->listen_after_bind(); });
        while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FakeService::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    stall_cv.notify_all();
    if (listeners) {
        for (auto& svr : listeners->servers)
            if (svr) svr->stop();
        for (auto& t : listeners->threads)
            if (t.joinable()) t.join();
    }
    std::error_code ec;
    if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ec);
}

FakeService::FakeService(Options options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
    try {
        m_impl->start();
    } catch (...) {
        m_impl->stop();
        throw;
    }
}

FakeService::~FakeService() {
    m_impl->stop();
}

std::uint16_t FakeService::port() const {
    return static_cast<std::uint16_t>(m_impl->ports[0]);
}
std::string FakeService::host() const {
    return m_impl->host_of(0);
}
std::string FakeService::root_url() const {
    return "https://" + host();
}
std::string FakeService::api_base() const {
    return root_url() + std::string(api_prefix);
}
std::string FakeService::other_host() const {
    return m_impl->host_of(1);
}
std::string FakeService::other_root_url() const {
    return "https://" + other_host();
}
std::filesystem::path FakeService::ca_file() const {
    return m_impl->identity.ca_file;
}

}  // namespace fake
