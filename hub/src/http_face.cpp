// SPDX-License-Identifier: MIT
#include "http_face.h"

#include <deque>
#include <list>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "accept_loop.h"
#include "ask_body.h"
#include "connections.h"
#include "http_rules.h"
#include "log.h"
#include "metrics.h"
#include "record.h"
#include "token_file.h"
#include "vorn/error.h"
#include "web_files.h"

namespace vorn::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// How long an ask may take before the face gives up on the controller: its
// owner answers far sooner, within its own bounds; this guards a hung line.
constexpr std::chrono::seconds kAskGuard{120};
// How long a connection that is closing may take to read what its client still sends.
constexpr std::chrono::seconds kLinger{1};
// Messages a live page may fall behind by before it is closed as too slow.
constexpr size_t kMostLiveBacklog = 64;
// How often a live page is told the hub is there, when nothing else is
// told: a page that hears nothing for twice this long knows nothing.
constexpr std::chrono::seconds kLiveKeepAlive{5};
// The record's entries a live page is given as it opens, and the most
// GET /api/v1/log gives.
constexpr size_t kLiveRecordEntries = 20;
// Log() turns this into text and puts it through the same checks as a client's own limit, so it
// must not exceed what Record().Kept() gives: a request without a limit would then be answered
// 400.
constexpr size_t kDefaultLogEntries = 100;

// Answers and messages are the device's bytes: JSON carries them as text
// with what is no UTF-8 replaced (the _base64 fields carry them whole).
std::string Dump(const json& body) {
    // The default error handler would throw at the first byte that is no UTF-8, and these bodies
    // carry whatever a device answered. The -1 keeps the JSON on one line.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

json FailureBody(int32_t code, const std::string& message) {
    // The one shape of every error body here. Code 0 marks a refusal by the face itself;
    // Answered() passes the code of a failed ask, which is not 0.
    return {{"error", {{"code", code}, {"message", message}}}};
}

// A JSON response, the scheme a 401 asks for named.
Response JsonResponse(int status, unsigned version, const json& body) {
    Response response(static_cast<http::status>(status), version);
    response.set(http::field::content_type, "application/json");
    if (status == 401) {
        response.set(http::field::www_authenticate, "Bearer");
    }
    response.body() = Dump(body) + "\n";
    // Sets Content-Length from the body, so it has to come after the body is filled.
    response.prepare_payload();
    return response;
}

json TextOrNull(const std::string& text) {
    return text.empty() ? json() : json(text);
}

// A controller as the pages show it: its state since when and why, and
// the light as the hub last set it, by whom.
json ControllerJson(const CController& controller) {
    // One view is taken and used throughout, so that state, reason and light in a body belong
    // together. Asking the controller again for each field could mix two moments.
    const ControllerView view = controller.View();
    json body = {{"name", controller.Settings().name},
                 {"port", controller.Settings().port},
                 {"state", view.online ? "online" : "offline"},
                 {"since", IsoTime(view.since)},
                 {"reason", TextOrNull(view.reason)},
                 {"light", LightName(view.light)},
                 {"light_by", view.light == Light::kUnknown ? json() : json(view.lightBy)},
                 {"light_at", view.light == Light::kUnknown ? json() : json(IsoTime(view.lightAt))}};
    // Set to null first, so that the key is there even for a controller that has had no action
    // yet.
    body["last_action"] = json();
    if (view.lastAction) {
        body["last_action"] = {{"name", view.lastAction->name},
                               {"by", view.lastAction->by},
                               {"at", IsoTime(view.lastAction->at)},
                               {"code", view.lastAction->code},
                               {"done", view.lastAction->done}};
    }
    return body;
}

class CLiveSession;

// What every connection of one face shares.
struct FaceShared {
    // The face and each of its connections hold this by shared_ptr, so it can outlive the face.
    // The registry is held by reference and must outlive them all. Listen() fills in the tokens,
    // names, port, refusal and actions before the first connection is accepted.
    FaceShared(CRegistry& registry, const HubLimits& limits)
        : controllers(registry), limits(limits), connections(limits.connections) {}
    CRegistry& controllers;
    const HubLimits limits;
    CTokens tokens;  // none for a hub on loopback without a token file
    std::vector<std::string> names;
    std::string refusal;
    // Action name to the commands it stands for. Clients are told the names, in the map's sorted
    // order, but not the commands.
    std::map<std::string, std::vector<std::string>> actions;
    uint16_t port = 0;
    CConnections connections;
    // Weak, so that the list keeps no closed page alive. Begin() adds to it and TellLive() sweeps
    // out what is gone.
    std::list<std::weak_ptr<CLiveSession>> live;
    // Set once by Stop(). From then on responses end their connection, no live view is opened and
    // the keep-alive timer is not set again.
    bool stopping = false;
};

// A page's live view: every controller as it opens, then each change.
class CLiveSession final : public CConnection, public std::enable_shared_from_this<CLiveSession> {
public:
    // The timer takes its executor from m_ws, not from the moved-from socket, so m_ws has to stay
    // declared before m_timer.
    CLiveSession(tcp::socket socket, std::shared_ptr<FaceShared> shared)
        : m_ws(std::move(socket)), m_timer(m_ws.get_executor()), m_shared(std::move(shared)) {}

    void Start(Request request) {
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // A longer message from the page fails the pending read, and that closes the session.
        m_ws.read_message_max(m_shared->limits.bodyBytes);
        m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::date, HttpDate(std::time(nullptr)));
        }));
        // The request was already read by CHttpConnection, so the handshake is answered from it
        // instead of being read from the socket again. The handler holds the session alive;
        // nothing else but the connection list refers to it yet.
        m_ws.async_accept(request, [self = shared_from_this()](error_code error) {
            if (error || self->Closed()) {
                self->Close();
                return;
            }
            if (self->m_shared->tokens.Empty()) {
                self->Begin();
            } else {
                self->AwaitToken();
            }
        });
    }

    // No request is ever under way here, so a live view does not count as busy, even with messages
    // still to be written.
    bool Busy() const override { return false; }

    // Queues a message for this page; runs on the event loop. What comes before Begin() is dropped
    // without loss, since the first message then carries the whole state. The message being
    // written still counts towards the backlog, as WriteNext() takes it off after the write: with
    // 64 held, the next one closes the page.
    void Tell(const json& message) {
        if (!m_begun || Closed()) {
            return;
        }
        if (m_backlog.size() >= kMostLiveBacklog) {
            Close();  // a page that does not read is no viewer
            return;
        }
        m_backlog.push_back(Dump(message));
        WriteNext();
    }

protected:
    // Closes the socket below the WebSocket, without a closing handshake. The pending read and
    // write then end with an error, and their handlers let go of the session.
    void OnClose() override {
        m_timer.cancel();
        error_code ignored;
        beast::get_lowest_layer(m_ws).close(ignored);
    }

private:
    // A browser cannot give a WebSocket an Authorization field: where a
    // token is needed, the page's first message carries it.
    void AwaitToken() {
        // A page gets as long to send its token as a client gets to send a request's head.
        // Cancelling the timer gives its handler an error, so that the page is closed on a real
        // expiry alone.
        m_timer.expires_after(m_shared->limits.headTime);
        m_timer.async_wait([self = shared_from_this()](error_code error) {
            if (!error) {
                self->Close();
            }
        });
        m_ws.async_read(m_in, [self = shared_from_this()](error_code error, size_t) {
            self->m_timer.cancel();
            if (error || self->Closed()) {
                self->Close();
                return;
            }
            // Parsing with exceptions off: text that is no JSON gives a discarded value, which is
            // no object, and so ends as a missing token below.
            const json given = json::parse(beast::buffers_to_string(self->m_in.data()), nullptr,
                                           false);
            self->m_in.consume(self->m_in.size());
            const auto token = given.is_object() ? given.find("token") : given.end();
            if (token == given.end() || !token->is_string() ||
                !self->m_shared->tokens.Who(token->get<std::string>())) {
                // Lets Tell() through for the one refusal message. The page was not put on the
                // live list, so no controller's state reaches it.
                self->m_begun = true;
                self->Tell({{"type", "refused"},
                            {"message", "vorn-hub: the token is missing or wrong"}});
                // Set after Tell() has started the write, yet in time: the write's handler runs
                // later, sees the flag with an empty backlog, and starts the closing handshake.
                // The return leaves no read pending, so nothing more is taken from this page.
                self->m_closeAfterWrite = true;
                return;
            }
            self->Begin();
        });
    }

    void Begin() {
        m_begun = true;
        // The page joins the list before the snapshot is built, so that a change posted meanwhile
        // still reaches it. It may hear of such a change twice, which does no harm, as each state
        // message carries the controller whole.
        m_shared->live.push_back(weak_from_this());
        json all = json::array();
        for (const CController* controller : m_shared->controllers.All()) {
            all.push_back(ControllerJson(*controller));
        }
        json record = json::array();
        for (const RecordEntry& entry :
             m_shared->controllers.Record().Last("", kLiveRecordEntries)) {
            record.push_back(RecordJson(entry));
        }
        // The first message of a live view, and the base for all that follow. It names the
        // keep-alive interval in milliseconds, 5000 for 5 seconds, so that the page need not have
        // that number built in.
        Tell({{"type", "controllers"},
              {"controllers", all},
              {"record", record},
              {"refusal", TextOrNull(m_shared->refusal)},
              {"keepalive_ms", std::chrono::milliseconds(kLiveKeepAlive).count()}});
        ReadOn();
    }

    // What the page sends after is read and dropped, so that pings and
    // the closing handshake are seen.
    void ReadOn() {
        m_ws.async_read(m_in, [self = shared_from_this()](error_code error, size_t) {
            if (error || self->Closed()) {
                self->Close();
                return;
            }
            // Emptied after each message, or the buffer would grow for as long as the page keeps
            // sending.
            self->m_in.consume(self->m_in.size());
            self->ReadOn();
        });
    }

    void WriteNext() {
        // Beast allows one write at a time on a stream. While one is under way this returns at
        // once, and the write's handler calls it again for the next message, so messages go out in
        // the order they were queued.
        if (m_writing || m_backlog.empty() || Closed()) {
            return;
        }
        m_writing = true;
        m_ws.text(true);
        // The write reads straight from the front string, which therefore stays in the deque until
        // the handler pops it. Adding at the back of a deque leaves references to its elements
        // valid; a vector in its place would break this.
        m_ws.async_write(asio::buffer(m_backlog.front()),
                         [self = shared_from_this()](error_code error, size_t) {
                             self->m_writing = false;
                             self->m_backlog.pop_front();
                             if (error || self->Closed()) {
                                 self->Close();
                                 return;
                             }
                             self->Touch();
                             // Waits for an empty backlog, so that the refusal has been written
                             // before the close frame with its reason is.
                             if (self->m_backlog.empty() && self->m_closeAfterWrite) {
                                 self->m_ws.async_close(
                                     websocket::close_reason(websocket::close_code::policy_error,
                                                             "token"),
                                     [self](error_code) { self->Close(); });
                                 return;
                             }
                             self->WriteNext();
                         });
    }

    websocket::stream<tcp::socket> m_ws;
    asio::steady_timer m_timer;
    std::shared_ptr<FaceShared> m_shared;
    beast::flat_buffer m_in;
    std::deque<std::string> m_backlog;
    bool m_writing = false;
    bool m_begun = false;
    bool m_closeAfterWrite = false;
};

// The routes, and the methods each takes.
enum class Route { kNone, kPage, kList, kController, kMetrics, kLive, kLog, kAsk, kAction };

// A path under /api/v1/controllers/: NAME, NAME/ask or NAME/actions/ACTION.
Route ControllerRoute(std::string_view rest, std::string& controller, std::string& action) {
    // "lamp" gives the controller, "lamp/ask" an ask and "lamp/actions/on" the action "on".
    // "lamp/actions/" and "lamp/actions/on/x" give no route. Names are taken as they were sent:
    // percent escapes are not decoded.
    const size_t slash = rest.find('/');
    controller = std::string(rest.substr(0, slash));
    if (controller.empty()) {
        return Route::kNone;
    }
    if (slash == std::string_view::npos) {
        return Route::kController;
    }
    const std::string_view after = rest.substr(slash + 1);
    if (after == "ask") {
        return Route::kAsk;
    }
    constexpr std::string_view kActions = "actions/";
    // The size must be greater than the prefix, not equal, so that an empty action name is no
    // route. A further slash is refused too, for an action is a single path segment.
    if (after.size() > kActions.size() && after.substr(0, kActions.size()) == kActions &&
        after.find('/', kActions.size()) == std::string_view::npos) {
        action = std::string(after.substr(kActions.size()));
        return Route::kAction;
    }
    return Route::kNone;
}

// Finds the route for a path without its query. Web files are looked up first, so a file with the
// path of an API route would hide that route. The two strings are written under
// /api/v1/controllers/ alone; on a kept connection they may still hold an earlier request's names
// and must not be read for other routes.
Route RouteOf(std::string_view path, std::string& controller, std::string& action) {
    constexpr std::string_view kControllers = "/api/v1/controllers/";
    if (FindWebFile(path) != nullptr) {
        return Route::kPage;
    }
    if (path == "/api/v1/controllers") {
        return Route::kList;
    }
    if (path == "/metrics") {
        return Route::kMetrics;
    }
    if (path == "/api/v1/live") {
        return Route::kLive;
    }
    if (path == "/api/v1/log") {
        return Route::kLog;
    }
    if (path.substr(0, kControllers.size()) == kControllers) {
        return ControllerRoute(path.substr(kControllers.size()), controller, action);
    }
    return Route::kNone;
}

// Decides three things together: the method a route takes, what its 405 allows, and whether the
// body must be JSON. A new route with a body belongs here.
bool IsPost(Route route) {
    return route == Route::kAsk || route == Route::kAction;
}

// The Allow field of a 405. It has to name the same methods that MethodFits() takes; HEAD is for
// the web files alone.
const char* AllowedMethods(Route route) {
    if (IsPost(route)) {
        return "POST";
    }
    return route == Route::kPage ? "GET, HEAD" : "GET";
}

bool MethodFits(Route route, http::verb method) {
    if (IsPost(route)) {
        return method == http::verb::post;
    }
    return method == http::verb::get || (route == Route::kPage && method == http::verb::head);
}

// The value of `key` in a target's query ("?controller=lamp&limit=5"); nothing where it is not.
std::optional<std::string> QueryValue(std::string_view target, std::string_view key) {
    // For "?controller=lamp&limit=5" and the key "limit", the first pair does not match, the query
    // shrinks to "limit=5", and "5" is given. A key without "=" gives an empty text, not nothing,
    // so a caller's default does not apply to it. The first of two equal keys wins, and escapes
    // are not decoded.
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            return std::string(equals == std::string_view::npos ? std::string_view()
                                                                : pair.substr(equals + 1));
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

// One client's connection, serving one request at a time. WaitForRequest(), ReadHead(), HeadRead()
// and, where there is a body, BodyRead() lead to Handle(), which answers through Reply() or
// Send(). An ask goes through Submit() and comes back in Answered(). Written() then either waits
// for the next request or lingers and closes. Pending reads, writes and asks hold the connection
// by shared_ptr; the deadline and the peer watch hold it weakly.
class CHttpConnection final : public CConnection,
                              public std::enable_shared_from_this<CHttpConnection> {
public:
    // The initialisers follow the order of the members: m_deadline needs m_socket, while m_buffer
    // and m_asker need m_shared, as the parameter has been moved from by then. The buffer is
    // bounded by head and body limit plus 4096 bytes; outgrowing it gives buffer_overflow,
    // answered 431 while the head is read and 413 in the body.
    CHttpConnection(tcp::socket socket, std::shared_ptr<FaceShared> shared)
        : m_socket(std::move(socket)),
          m_deadline(m_socket.get_executor()),
          m_shared(std::move(shared)),
          m_buffer(m_shared->limits.headBytes + m_shared->limits.bodyBytes + 4096),
          m_asker(m_shared->controllers.NewAsker()) {
        error_code ignored;
        asio::ip::address local = m_socket.local_endpoint(ignored).address();
        // A socket that takes both IPv6 and IPv4 shows an IPv4 address in its mapped IPv6 form. It
        // is unwrapped, since a client writes the plain form in its Host field, which HeadRead()
        // compares with this text. The peer's is unwrapped likewise for the record of who asks.
        if (local.is_v6() && local.to_v6().is_v4_mapped()) {
            local = asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6());
        }
        m_local = local.to_string();
        asio::ip::address peer = m_socket.remote_endpoint(ignored).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        }
        m_peer = "http " + peer.to_string();
    }

    // Apart from the constructor, because shared_from_this() and weak_from_this() work only once a
    // shared_ptr owns the connection.
    void Start() {
        // The first request's head is due within its time of the connection.
        ExpectBy(m_shared->limits.headTime);
        WaitForRequest();
    }

    // True from the first byte of a request until its response is written, so also while an ask
    // waits for its controller. Between two requests the connection is idle.
    bool Busy() const override { return m_inRequest; }

protected:
    void OnClose() override {
        // Set while an ask is under way. The flag is shared with that ask and tells its side that
        // nobody waits for the answer any more. It is atomic, as the ask may be looked at on
        // another thread.
        if (m_gone) {
            m_gone->store(true);
        }
        m_deadline.cancel();
        error_code ignored;
        m_socket.close(ignored);
    }

private:
    // There is one deadline at a time: setting a new one cancels the wait before it, whose handler
    // then gets an error and does nothing. The handler holds the connection weakly, so a running
    // timer does not keep a finished one alive.
    void ExpectBy(std::chrono::milliseconds wait) {
        m_deadline.expires_after(wait);
        m_deadline.async_wait([weak = weak_from_this()](error_code error) {
            if (error) {
                return;
            }
            if (auto self = weak.lock()) {
                self->Close();
            }
        });
    }

    // Idle until the next request's first byte.
    void WaitForRequest() {
        // A client may send its next request before it has read the last response. Those bytes can
        // already be in the buffer, and waiting on the socket would then wait for more that may
        // not come.
        if (m_buffer.size() != 0) {
            ReadHead();
            return;
        }
        m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code error) {
            if (error || self->Closed()) {
                self->Close();
                return;
            }
            self->ReadHead();
        });
    }

    void ReadHead() {
        m_inRequest = true;
        // A Beast parser reads one message, so each request gets a new one, and the limits have to
        // be set on it again before the first read.
        m_parser.emplace();
        m_parser->header_limit(static_cast<uint32_t>(m_shared->limits.headBytes));
        m_parser->body_limit(m_shared->limits.bodyBytes);
        http::async_read_header(m_socket, m_buffer, *m_parser,
                                [self = shared_from_this()](error_code error, size_t) {
                                    self->HeadRead(error);
                                });
    }

    // Checks a request by its head, before its body is read. The order matters: Host comes before
    // Origin, which is compared with it, and the route comes before the method and the token,
    // which depend on it. After each Refuse() the function must return, for the head it refers to
    // is gone by then.
    void HeadRead(error_code error) {
        if (Closed()) {
            return;
        }
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            Refuse(431, "vorn-hub: the request head is larger than " +
                            std::to_string(m_shared->limits.headBytes) + " bytes");
            return;
        }
        if (error == http::error::body_limit) {  // told by its Content-Length
            Refuse(413, "vorn-hub: the request body is larger than " +
                            std::to_string(m_shared->limits.bodyBytes) + " bytes");
            return;
        }
        // The client has gone or the socket was closed, so there is nobody to answer. Other errors
        // mean bytes that were no request, and get a 400.
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::operation_aborted || error == asio::error::connection_reset) {
            Close();
            return;
        }
        if (error) {
            Refuse(400, "vorn-hub: the request is no HTTP/1.1 request (" + error.message() + ")");
            return;
        }
        const auto& head = m_parser->get();
        // The parser's head limit bounds the bytes, not the number of fields, so many short fields
        // are counted here.
        if (static_cast<size_t>(std::distance(head.begin(), head.end())) >
            m_shared->limits.headFields) {
            Refuse(431, "vorn-hub: the request has more than " +
                            std::to_string(m_shared->limits.headFields) + " header fields");
            return;
        }
        const std::string host(head[http::field::host]);
        // A browser sends the name from the page's address as Host. A foreign name that leads to
        // this hub's address is thus told apart from the hub's own address and the configured
        // names.
        if (!HostIsOurs(host, m_local, m_shared->port, m_shared->names)) {
            Refuse(421, "vorn-hub: this hub does not answer to the name '" + host +
                            "': use its address, or add the name to [http] names");
            return;
        }
        // Browsers name the site a request comes from in Origin. Clients that are no browsers
        // commonly leave it out, so a request without it goes on.
        if (head.find(http::field::origin) != head.end() &&
            !OriginIsOurs(head[http::field::origin], host)) {
            Refuse(403, "vorn-hub: requests from other sites' pages are refused");
            return;
        }
        const std::string_view target(head.target().data(), head.target().size());
        // The query is cut off first; without a "?" find() gives npos, and substr() then takes the
        // whole target.
        m_route = RouteOf(target.substr(0, target.find('?')), m_controller, m_action);
        if (m_route == Route::kNone) {
            Refuse(404, "vorn-hub: no such resource");
            return;
        }
        if (!MethodFits(m_route, head.method())) {
            Refuse(405, "vorn-hub: " + std::string(head.method_string()) + " is not taken here",
                   AllowedMethods(m_route));
            return;
        }
        // Set anew for each request, so that the name from one request's token does not carry over
        // to the next on a kept connection.
        m_by = m_peer;
        // The web files are given without a token, and the live view takes its own in the page's
        // first message, see AwaitToken(). The other routes need one here as soon as a token file
        // was read.
        if (m_route != Route::kPage && m_route != Route::kLive && !m_shared->tokens.Empty()) {
            const std::optional<std::string> who =
                m_shared->tokens.WhoByBearer(head[http::field::authorization]);
            if (!who) {
                Refuse(401, "vorn-hub: a token is needed: Authorization: Bearer TOKEN");
                return;
            }
            // A token may fit without naming anybody; the asker is then still known by address.
            if (!who->empty()) {
                m_by = *who;
            }
        }
        if (head.find(http::field::content_encoding) != head.end() &&
            !beast::iequals(head[http::field::content_encoding], "identity")) {
            Refuse(415, "vorn-hub: a body is taken as it is, with no Content-Encoding");
            return;
        }
        if (head.find(http::field::transfer_encoding) != head.end() && !head.chunked()) {
            Refuse(415, "vorn-hub: a body is taken as it is or chunked, with no other coding");
            return;
        }
        if (IsPost(m_route) && !IsJsonType(head[http::field::content_type])) {
            Refuse(415, "vorn-hub: an ask is sent as Content-Type: application/json");
            return;
        }
        // A body announced as too large is refused before it is read. A chunked body announces no
        // length; for it the parser's body limit takes hold during the read and BodyRead() gives
        // the 413.
        if (m_parser->content_length() &&
            *m_parser->content_length() > m_shared->limits.bodyBytes) {
            Refuse(413, "vorn-hub: the request body is larger than " +
                            std::to_string(m_shared->limits.bodyBytes) + " bytes");
            return;
        }
        // A request without a body is complete with its head. Otherwise the same parser and buffer
        // are read on, since part of the body may have come in along with the head.
        if (m_parser->is_done()) {
            Handle();
            return;
        }
        http::async_read(m_socket, m_buffer, *m_parser,
                         [self = shared_from_this()](error_code error, size_t) {
                             self->BodyRead(error);
                         });
    }

    void BodyRead(error_code error) {
        if (Closed()) {
            return;
        }
        if (error == http::error::body_limit || error == http::error::buffer_overflow) {
            Refuse(413, "vorn-hub: the request body is larger than " +
                            std::to_string(m_shared->limits.bodyBytes) + " bytes");
            return;
        }
        // The body broke off or made no sense, so where a next request would begin is unknown. The
        // connection is closed without an answer.
        if (error) {
            Close();
            return;
        }
        Handle();
    }

    void Handle() {
        // A single deadline covers waiting for the request and reading its head and body, and it
        // ends here. Send() sets a new one for the response, and Submit() one for the ask.
        m_deadline.cancel();
        const Request& request = m_parser->get();
        switch (m_route) {
            case Route::kPage: {
                const std::string_view target(request.target().data(), request.target().size());
                // Not null: RouteOf() chose this route because the same lookup found a file.
                const WebFile* file = FindWebFile(target.substr(0, target.find('?')));
                Response response(http::status::ok, request.version());
                response.set(http::field::content_type, file->type);
                // The page may load from the hub itself and from nowhere else, and no other page
                // may frame it. This also shuts out inline scripts and styles, so the web files
                // have to keep theirs in files of their own.
                response.set("Content-Security-Policy",
                             "default-src 'self'; frame-ancestors 'none'");
                response.set("X-Content-Type-Options", "nosniff");
                // The browser may store the file but has to ask again before using it, so that
                // pages do not lag behind an updated hub.
                response.set(http::field::cache_control, "no-cache");
                if (request.method() == http::verb::head) {
                    // HEAD gives the length a GET would have, with no body. prepare_payload()
                    // would take the length from the empty body and say 0.
                    response.content_length(file->body.size());
                } else {
                    response.body().assign(file->body.data(), file->body.size());
                    response.prepare_payload();
                }
                Send(std::move(response), true);
                return;
            }
            case Route::kList:
                Reply(200, ListBody());
                return;
            case Route::kController: {
                const CController* controller = m_shared->controllers.Find(m_controller);
                if (controller == nullptr) {
                    Reply(404, NoSuchController());
                } else {
                    Reply(200, ControllerJson(*controller));
                }
                return;
            }
            case Route::kLog:
                Log();
                return;
            case Route::kMetrics: {
                Response response(http::status::ok, request.version());
                // The content type of the Prometheus text format; the version is the format's, not
                // the hub's.
                response.set(http::field::content_type, "text/plain; version=0.0.4");
                response.body() = MetricsText(m_shared->controllers);
                response.prepare_payload();
                Send(std::move(response), true);
                return;
            }
            case Route::kLive:
                Upgrade();
                return;
            case Route::kAsk:
                Ask();
                return;
            case Route::kAction:
                Action();
                return;
            case Route::kNone:
                break;
        }
    }

    json ListBody() const {
        json list = json::array();
        for (const CController* controller : m_shared->controllers.All()) {
            // An object from the start, so that a controller without errors shows {} and not null.
            // JSON keys are text, so code 5 becomes "5".
            json errors = json::object();
            for (const auto& [code, count] : controller->Errors()) {
                errors[std::to_string(code)] = count;
            }
            json entry = ControllerJson(*controller);
            entry["queue_depth"] = controller->Depth();
            entry["asks"] = controller->Asks();
            entry["errors"] = errors;
            list.push_back(entry);
        }
        json actions = json::array();
        for (const auto& [name, commands] : m_shared->actions) {
            actions.push_back(name);
        }
        return {{"controllers", list}, {"actions", actions}, {"refusal", TextOrNull(m_shared->refusal)}};
    }

    json NoSuchController() const {
        return FailureBody(0, "vorn-hub: no controller is named '" + m_controller + "'");
    }

    void Log() {
        const std::string_view target(m_parser->get().target().data(),
                                      m_parser->get().target().size());
        const std::string controller = QueryValue(target, "controller").value_or("");
        const std::string limitText =
            QueryValue(target, "limit").value_or(std::to_string(kDefaultLogEntries));
        const CRecord& record = m_shared->controllers.Record();
        size_t limit = 0;
        // At most six digits and nothing else, so that stoul() can neither throw nor overflow:
        // 999999 is the largest value it sees. "+5", "-1" and an empty text fail here; "0" passes
        // and is refused by the range check below.
        const bool digits = !limitText.empty() && limitText.size() <= 6 &&
                            limitText.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            limit = std::stoul(limitText);
        }
        if (!digits || limit < 1 || limit > record.Kept()) {
            Reply(400, FailureBody(0, "vorn-hub: limit is a whole number from 1 to " +
                                          std::to_string(record.Kept())));
            return;
        }
        json entries = json::array();
        for (const RecordEntry& entry : record.Last(controller, limit)) {
            entries.push_back(RecordJson(entry));
        }
        Reply(200, {{"entries", entries}});
    }

    void Upgrade() {
        // A plain GET is told by the 426 that this address takes an upgrade. It goes through
        // Refuse(), so the connection closes after.
        if (!websocket::is_upgrade(m_parser->get())) {
            Refuse(426, "vorn-hub: /api/v1/live is a WebSocket");
            return;
        }
        // Stop() closes the connections it knows of once; a live view added after that would be
        // left open.
        if (m_shared->stopping) {
            Close();
            return;
        }
        // The socket moves to the live session, and this object must not read or write from here
        // on. The request is released from the parser because the session answers the handshake
        // from it.
        auto live = std::make_shared<CLiveSession>(std::move(m_socket), m_shared);
        m_shared->connections.Add(live);
        live->Start(m_parser->release());
        Close();  // this connection is the live session's now
    }

    void Ask() {
        CController* controller = m_shared->controllers.Find(m_controller);
        if (controller == nullptr) {
            Reply(404, NoSuchController());
            return;
        }
        AskBody body;
        // An empty text means the body was understood and the AskBody is filled; anything else is
        // the message for the client.
        const std::string wrong = ParseAskBody(m_parser->get().body(), body);
        if (!wrong.empty()) {
            Reply(400, FailureBody(0, wrong));
            return;
        }
        // The empty action name marks commands that the client sent itself. Whether the answer is
        // a list or a single text follows the form of the request, kept in several.
        Submit(*controller, std::move(body.commands), "", body.timeoutMs, body.several);
    }

    void Action() {
        CController* controller = m_shared->controllers.Find(m_controller);
        if (controller == nullptr) {
            Reply(404, NoSuchController());
            return;
        }
        const auto action = m_shared->actions.find(m_action);
        if (action == m_shared->actions.end()) {
            Reply(404, FailureBody(0, "vorn-hub: no action is named '" + m_action +
                                          "': see [actions] in the configuration"));
            return;
        }
        uint32_t timeoutMs = 0;
        const std::string wrong = ParseActionBody(m_parser->get().body(), timeoutMs);
        if (!wrong.empty()) {
            Reply(400, FailureBody(0, wrong));
            return;
        }
        // The commands are copied, so the configured action stays as it is for the next request.
        // An action is answered with a list even if it has one command, so its answer's form does
        // not change with the configuration.
        Submit(*controller, action->second, m_action, timeoutMs, true);
    }

    void Submit(CController& controller, std::vector<std::string> commands, std::string action,
                uint32_t timeoutMs, bool several) {
        // A new flag for each ask, so that closing the connection later cannot mark an earlier,
        // answered ask as abandoned.
        m_gone = std::make_shared<std::atomic<bool>>(false);
        vorn::hub::Ask ask;
        ask.asker = m_asker;
        ask.commands = std::move(commands);
        ask.action = std::move(action);
        ask.face = "http";
        ask.by = m_by;
        ask.timeoutMs = timeoutMs;
        ask.gone = m_gone;
        const auto started = std::chrono::steady_clock::now();
        auto executor = m_socket.get_executor();
        // The ask holds its connection until it is answered.
        ask.reply = [self = shared_from_this(), executor, started, several](const Outcome& outcome) {
            asio::post(executor, [self, outcome, started, several] {
                self->Answered(outcome, started, several);
            });
        };
        ++m_askNumber;
        WatchPeer(m_askNumber);
        ExpectBy(kAskGuard);
        // Handed over last, when the flag, the watch and the guard are in place. The answer comes
        // back as a posted handler, so it does not run in the middle of this function.
        controller.Submit(std::move(ask));
    }

    // A client that goes while its ask waits is not served: the ask is
    // dropped unsent. Bytes of a next request end the watch; they are read
    // once this one is answered.
    void WatchPeer(uint64_t number) {
        // This waits without reading, so the bytes of a next request stay in the socket. The
        // number ties the watch to its ask: one that ends late, when that ask is answered or
        // another is under way, does nothing.
        m_socket.async_wait(tcp::socket::wait_read,
                            [weak = weak_from_this(), number](error_code error) {
                                auto self = weak.lock();
                                if (!self || self->Closed() || number != self->m_askNumber ||
                                    !self->m_gone) {
                                    return;
                                }
                                error_code failed;
                                // A socket that is readable with no bytes available has reached
                                // the end of the client's stream. A client that shuts down just
                                // its sending side looks the same and is taken as gone too.
                                if (error || self->m_socket.available(failed) == 0 || failed) {
                                    self->Close();
                                }
                            });
    }

    void Answered(const Outcome& outcome, std::chrono::steady_clock::time_point started,
                  bool several) {
        if (Closed()) {
            return;
        }
        // The ask is over: without its flag and with a new number, a watch that is still pending
        // finds that it no longer applies. Both come before the cancel below, which ends the watch
        // with an error; it would otherwise close the connection before the answer is sent.
        m_gone.reset();
        ++m_askNumber;
        error_code ignored;
        m_socket.cancel(ignored);  // the watch
        const Answer& last = outcome.Last();
        json answers = json::array();
        json answersBase64 = json::array();
        for (size_t i = 0; i < outcome.Done(); ++i) {
            answers.push_back(outcome.answers[i].bytes);
            // Dump() replaces bytes that are no UTF-8 in the plain text, so a client that needs
            // the exact bytes takes them from here.
            answersBase64.push_back(Base64(outcome.answers[i].bytes));
        }
        if (last.code != 0) {
            json body = FailureBody(last.code, last.message);
            // When several commands were asked, the client also learns how far they got. With a
            // Done() of 2 the body carries those two answers beside the error.
            if (several) {
                body["done"] = outcome.Done();
                body["answers"] = answers;
            }
            Reply(HttpStatusOf(last.code), body);
            return;
        }
        // From Submit() to this handler, so waiting in the queue counts too. The steady clock does
        // not jump when the computer's time is set.
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        if (several) {
            Reply(200, {{"answers", answers}, {"answers_base64", answersBase64}, {"ms", ms}});
            return;
        }
        Reply(200, {{"answer", last.bytes}, {"answer_base64", Base64(last.bytes)}, {"ms", ms}});
    }

    void Reply(int status, const json& body) {
        // Keeping the connection is possible here, as Reply() is used once the whole request has
        // been read. Refusals before that go through Refuse().
        Send(JsonResponse(status, m_parser->get().version(), body), true);
    }

    // Answers a request that is refused before its body was read: the
    // connection closes after, for what follows cannot be told apart.
    void Refuse(int status, const std::string& message, const char* allow = nullptr) {
        m_parser.emplace();  // the refused request's version is not trusted
        // 11 is how Beast writes HTTP/1.1. The message was built from the old request before the
        // parser was replaced, so it is still whole.
        Response response = JsonResponse(status, 11, FailureBody(0, message));
        if (allow != nullptr) {
            response.set(http::field::allow, allow);
        }
        Send(std::move(response), false);
    }

    void Send(Response response, bool mayKeepAlive) {
        // The connection is kept if the caller allows it, the hub is not stopping, the request was
        // read to its end and the client wants it kept. If one of these fails, Written() lingers
        // and closes.
        const bool keep = mayKeepAlive && !m_shared->stopping && m_parser->is_done() &&
                          m_parser->get().keep_alive();
        response.set(http::field::date, HttpDate(std::time(nullptr)));
        response.keep_alive(keep);
        // Beast's async_write works on the caller's message, not a copy, so a member holds the
        // response until Written() lets it go.
        m_response = std::make_shared<Response>(std::move(response));
        ExpectBy(m_shared->limits.headTime);  // a client that reads nothing is cut off
        http::async_write(m_socket, *m_response,
                          [self = shared_from_this(), keep](error_code error, size_t) {
                              self->Written(error, keep);
                          });
    }

    void Written(error_code error, bool keep) {
        m_response.reset();
        if (Closed()) {
            return;
        }
        if (error) {
            Close();
            return;
        }
        Touch();
        // From here the connection counts as idle, also while Linger() runs.
        m_inRequest = false;
        if (!keep) {
            Linger();
            return;
        }
        // If the next request has already begun to arrive, it gets the time for a head; otherwise
        // the client may stay idle for the longer or shorter time set for that.
        ExpectBy(m_buffer.size() != 0 ? m_shared->limits.headTime : m_shared->limits.keepAliveIdle);
        WaitForRequest();
    }

    // Closes after the last response, reading what the client still sends
    // for a moment, so that its unread request does not reset the
    // connection before it has read the response.
    void Linger() {
        error_code ignored;
        // Ends the sending side alone: the client sees the end of the response, while its own
        // bytes can still be read.
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        ExpectBy(kLinger);  // once: a client that goes on sending does not stretch it
        Drain();
    }

    void Drain() {
        // Throws away what was read and makes room before asking for 4096 bytes more. After a
        // refusal for size the buffer may be full, and prepare() throws when it would pass its
        // bound. The end of the client's stream arrives as an error and closes the connection.
        m_buffer.consume(m_buffer.size());
        m_socket.async_read_some(m_buffer.prepare(4096),
                                 [self = shared_from_this()](error_code error, size_t) {
                                     if (error || self->Closed()) {
                                         self->Close();
                                         return;
                                     }
                                     self->Drain();
                                 });
    }

    tcp::socket m_socket;
    asio::steady_timer m_deadline;
    std::shared_ptr<FaceShared> m_shared;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    const AskerId m_asker;
    std::string m_local;
    std::string m_peer;  // "http ADDRESS", who asks where no token names them
    std::string m_by;    // who asks in the request under way
    Route m_route = Route::kNone;
    std::string m_controller;
    std::string m_action;
    std::shared_ptr<std::atomic<bool>> m_gone;  // of the ask under way
    // Raised when an ask starts and again when it is answered, so a watch's number fits just as
    // long as its own ask is open.
    uint64_t m_askNumber = 0;
    bool m_inRequest = false;
};

// The face itself: Listen() checks the tokens, takes the socket and sets the watchers, Start()
// accepts clients, and Stop() ends both. Changes reach the live pages through TellLive(). The
// context is held by reference and must outlive the face.
class CHttpFace final : public CFace {
public:
    explicit CHttpFace(FaceContext& context)
        : m_context(context),
          m_shared(std::make_shared<FaceShared>(context.controllers, context.options.limits)),
          m_accepting(context.loop, "HTTP"),
          m_keepAlive(context.loop) {}
    // Stop() may thus run a second time after the hub has called it, so its steps have to bear
    // repeating.
    ~CHttpFace() override { Stop(); }

    bool Listen(std::string& error) override {
        const HubOptions& options = m_context.options;
        if (!options.tokenFile.empty()) {
            // The tokens are read before the socket is taken, so a bad token file leaves nothing
            // listening.
            std::string text = ReadSecretFile(options.tokenFile, "the token file", error);
            if (text.empty()) {
                return false;
            }
            error = m_shared->tokens.Parse(text, options.tokenFile);
            // The file's text is overwritten as soon as it is parsed and before the result is
            // looked at, so that this happens on failure too.
            std::fill(text.begin(), text.end(), '\0');
            if (!error.empty()) {
                return false;
            }
        } else if (!IsLoopbackHost(options.httpHost)) {
            // Without a token file the tokens stay empty, and then nobody is asked for one, so
            // just a loopback host is taken.
            error = "the HTTP face on " + options.httpHost +
                    " could be reached from other computers: give it --token-file FILE (a file "
                    "only its owner may read), or listen on 127.0.0.1";
            return false;
        }
        m_shared->names = options.httpNames;
        m_acceptor =
            m_context.listeners.Take("http", options.httpHost, std::to_string(options.httpPort), error);
        if (!m_acceptor) {
            error = "HTTP: " + error;
            return false;
        }
        error_code ignored;
        // Port 0 lets the system choose, so the port is read back from the socket. The Host check
        // needs the real one.
        const tcp::endpoint bound = m_acceptor->local_endpoint(ignored);
        m_shared->port = bound.port();
        m_address = AddressText(bound);
        m_shared->refusal = options.refusal;
        m_shared->actions = options.actions;
        // The live pages hear of each change on the event loop.
        for (CController* controller : m_context.controllers.All()) {
            // The message is built where the change is reported, and TellLive() carries it over to
            // the event loop. The watchers are set before Start(), so no page is open yet that
            // could miss a change.
            controller->AddStateWatcher([this](const CController& which, bool) {
                TellLive({{"type", "state"}, {"controller", ControllerJson(which)}});
            });
        }
        CRegistry& registry = m_context.controllers;
        m_watch = registry.Record().Watch([this, &registry](const RecordEntry& entry) {
            json message = {{"type", "record"}, {"entry", RecordJson(entry)}};
            // An entry may name no controller of the registry; the message then carries the entry
            // alone. Otherwise the controller goes along, so that the page shows its new state
            // together with the entry.
            if (const CController* controller = registry.Find(entry.controller)) {
                message["controller"] = ControllerJson(*controller);
            }
            TellLive(std::move(message));
        });
        return true;
    }

    void Start() override {
        m_accepting.Start(m_acceptor, [this](tcp::socket socket) { Admit(std::move(socket)); });
        KeepLiveAlive();
    }

    void Stop() override {
        // 0 stands for no watch, after a failed Listen() or an earlier Stop(). The order below
        // matters: stopping is set and accepting ended before the connections are closed, so that
        // no new one slips in behind CloseAll().
        if (m_watch != 0) {
            m_context.controllers.Record().Unwatch(m_watch);
            m_watch = 0;
        }
        m_keepAlive.cancel();
        m_shared->stopping = true;
        m_accepting.Stop();
        m_shared->connections.CloseAll();
    }

    std::string Describe() const override {
        return "HTTP on " + m_address + (m_shared->tokens.Empty() ? "" : ", with a token");
    }

private:
    // From any thread: told to every live page, on the event loop.
    void TellLive(json message) {
        // A message still in the queue when the face and its connections are gone finds nothing to
        // lock and is dropped.
        std::weak_ptr<FaceShared> weak = m_shared;
        asio::post(m_context.loop, [weak, message = std::move(message)] {
            if (auto shared = weak.lock()) {
                for (const auto& one : shared->live) {
                    if (auto live = one.lock()) {
                        live->Tell(message);
                    }
                }
                // Swept after the loop, not in it: Tell() may close a page that is too slow, and
                // its entry has to stay until the walk over the list is done.
                shared->live.remove_if([](const std::weak_ptr<CLiveSession>& one) {
                    auto live = one.lock();
                    return !live || live->Closed();
                });
            }
        });
    }

    void KeepLiveAlive() {
        // Sent at each interval, whether or not other messages went out in between. The timer runs
        // once per wait, so the handler sets it again.
        m_keepAlive.expires_after(kLiveKeepAlive);
        m_keepAlive.async_wait([this](error_code error) {
            if (error || m_shared->stopping) {
                return;
            }
            TellLive({{"type", "keepalive"}});
            KeepLiveAlive();
        });
    }

    void Admit(tcp::socket socket) {
        if (!m_shared->connections.MakeRoom()) {
            // The socket is dropped on return, which closes it without a response. The count goes
            // up each time, but the line is logged for the first alone, so a flood of clients does
            // not fill the log.
            if (m_turnedAway++ == 0) {
                LogLine("HTTP: turned away a connection: " +
                        std::to_string(m_shared->connections.Most()) +
                        " are open already, all busy (more are not told)");
            }
            return;
        }
        auto connection = std::make_shared<CHttpConnection>(std::move(socket), m_shared);
        // Added before Start(), so that CloseAll() can reach the connection from its first wait
        // on.
        m_shared->connections.Add(connection);
        connection->Start();
    }

    FaceContext& m_context;
    std::shared_ptr<FaceShared> m_shared;
    std::shared_ptr<Acceptor> m_acceptor;
    std::string m_address;
    CAcceptLoop m_accepting;
    asio::steady_timer m_keepAlive;
    // The number Watch() gave, needed to end the watch; 0 while there is none.
    int m_watch = 0;  // of the record
    size_t m_turnedAway = 0;
};

}  // namespace

std::unique_ptr<CFace> CreateHttpFace(FaceContext& context) {
    // Nothing is bound or read yet: that waits for Listen(), which can report an error.
    return std::make_unique<CHttpFace>(context);
}

}  // namespace vorn::hub
