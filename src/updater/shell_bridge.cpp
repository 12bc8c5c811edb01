#include "updater/shell_bridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/socket_wait.h"
#include "shell/notify_text.h"
#include "shell/query_param.h"
#include "updater/app_update.h"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

class SocketStream final : public BridgeStream {
public:
    explicit SocketStream(platform::TcpStream& socket) : socket_(socket) {}
    std::optional<std::size_t> read(std::span<char> buffer) override {
        auto got = socket_.receive(buffer);
        if (!got.ok()) return std::nullopt;
        return got.value();
    }
    bool write(std::string_view bytes) override { return socket_.send_all(bytes).ok(); }

private:
    platform::TcpStream& socket_;
};

// Made for each answer: a static would be destroyed at exit while the
// bridge thread may still be refusing a request.
nlohmann::json unauthorised_body() { return {{"error", "not allowed"}}; }

bool install_running(const UpdateState& record) {
    return record.state == "downloading" || record.state == "installing";
}

void answer_install(ShellBridge& bridge, BridgeStream& stream) {
    {
        std::lock_guard guard(bridge.update_state->lock);
        UpdateState& record = bridge.update_state->record;
        if (install_running(record)) {
            write_http_response(stream, "409 Conflict", {{"error", "An app update is already running."}});
            return;
        }
        record = UpdateState{};
        record.state = "downloading";
    }
    auto started = bridge.app->spawn_task(
        [app = bridge.app, state = bridge.update_state] { install_app_update(app, state); });
    std::lock_guard guard(bridge.update_state->lock);
    if (!started) {
        // Left at "downloading", the record would refuse every later install.
        bridge.update_state->record.state = "error";
        bridge.update_state->record.error = "the update could not be started: " + started.error();
    }
    write_http_response(stream, "202 Accepted", update_status_json(bridge.update_state->record));
}

void answer_status(ShellBridge& bridge, BridgeStream& stream) {
    std::lock_guard guard(bridge.update_state->lock);
    write_http_response(stream, "200 OK", update_status_json(bridge.update_state->record));
}

void answer_check(ShellBridge& bridge, BridgeStream& stream) {
    auto checked = check_app_update(*bridge.app);
    if (!checked) {
        write_http_response(stream, "502 Bad Gateway", {{"error", checked.error()}});
        return;
    }
    write_http_response(stream, "200 OK", *checked);
}

void answer_notify(ShellBridge& bridge, std::string_view target, BridgeStream& stream) {
    const std::string title = sanitize_notify_text(query_param(target, "title").value_or(""), 120);
    const std::string body = sanitize_notify_text(query_param(target, "body").value_or(""), 300);
    if (title.empty()) {
        write_http_response(stream, "200 OK", {{"shown", false}});
        return;
    }
    if (auto window = bridge.app->main_window()) {
        const auto visible = window->is_visible();
        if (visible.ok() && !visible.value()) {
            (void)window->request_attention();
        } else if (auto minimized = window->is_minimized(); minimized.ok() && minimized.value()) {
            (void)window->request_attention();
        }
    }
    const bool shown = bridge.app->notify(title, body).ok();
    write_http_response(stream, "200 OK", {{"shown", shown}});
}

// One connection whose head is being read.
struct OpenConnection {
    platform::TcpStream socket;
    BridgeHead head{};
    Clock::time_point deadline{};
    bool ready = false;  // the head is complete, or nothing more will come
};

// One read of at most a block, never waiting.
void read_once(OpenConnection& connection, std::array<char, kBridgeReadBlock>& block) {
    auto got = platform::receive_now(connection.socket, std::span<char>(block));
    if (!got.ok() || (got->has_value() && **got == 0)) {
        connection.ready = true;
        return;
    }
    if (!got->has_value()) return;
    connection.head.append(std::span<const char>(block.data(), **got));
    connection.ready = connection.head.complete();
}

// Everything that has arrived, a block at a time: a head judged by one
// block alone would miss the token of a long head sent in time.
void read_all_arrived(OpenConnection& connection, std::array<char, kBridgeReadBlock>& block) {
    while (!connection.ready) {
        const std::size_t before = connection.head.bytes().size();
        read_once(connection, block);
        if (connection.head.bytes().size() == before) return;
    }
}

void answer_and_close(ShellBridge& bridge, OpenConnection& connection) {
    SocketStream stream(connection.socket);
    answer_bridge_request(bridge, connection.head.bytes(), stream);
}

bool silent(const OpenConnection& connection) { return !connection.ready && connection.head.bytes().empty(); }

// Closes one connection without an answer, so that a newer one can be read:
// a client that has not had its whole time is never judged, and sees a
// closed connection it may try again. The one to go is the connection that
// has sent nothing for longest, else the oldest incomplete head; a client
// sends its request right behind its connect, so a valid head is the last
// to go. What has arrived on a connection is read before it is chosen, and
// one whose time is up is judged instead (answered with the rest of its
// round). False when no head is left incomplete.
bool make_room(std::deque<OpenConnection>& open, std::array<char, kBridgeReadBlock>& block) {
    const auto now = Clock::now();
    for (const bool only_silent : {true, false}) {
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (it->ready || (only_silent && !silent(*it))) continue;
            read_all_arrived(*it, block);
            if (!it->ready && now >= it->deadline) it->ready = true;
            if (it->ready || (only_silent && !silent(*it))) continue;
            open.erase(it);
            return true;
        }
    }
    return false;
}

// Room made under a flood costs a valid client more than it saves: each
// connection closed to make room is opened again at once, the listen backlog
// stays full, and the system drops a valid client's connect, which then waits
// for its retry (a second, then two more, ...). So the table is made large
// enough to hold such a flood whole, within half the descriptors the process
// may hold: the rest of the process keeps the other half.
std::size_t connection_table_size(const BridgeLimits& limits) {
    const std::size_t available = platform::raise_descriptor_limit(2 * limits.max_open_connections) / 2;
    return std::max<std::size_t>(1, std::min(limits.max_open_connections, available));
}

}  // namespace

std::string read_bridge_head(BridgeStream& stream) {
    BridgeHead head;
    std::array<char, kBridgeReadBlock> block{};
    while (!head.complete()) {
        auto got = stream.read(std::span<char>(block));
        if (!got || *got == 0) break;
        head.append(std::span<const char>(block.data(), *got));
    }
    return head.bytes();
}

void write_http_response(BridgeStream& stream, std::string_view status, const nlohmann::json& body) {
    (void)stream.write(http_response_text(status, body));
}

void answer_bridge_request(ShellBridge& bridge, std::string_view head_bytes, BridgeStream& stream) {
    const RoutedRequest request = route_bridge_request(head_bytes, bridge.token);
    if (!request.authorised) {
        write_http_response(stream, "401 Unauthorized", unauthorised_body());
        return;
    }
    switch (request.route) {
        case BridgeRoute::install:
            return answer_install(bridge, stream);
        case BridgeRoute::notify:
            return answer_notify(bridge, request.target, stream);
        case BridgeRoute::status:
            return answer_status(bridge, stream);
        case BridgeRoute::check:
            return answer_check(bridge, stream);
        case BridgeRoute::unknown:
            write_http_response(stream, "404 Not Found", {{"error", "unknown route"}});
            return;
    }
}

void serve_bridge_request(ShellBridge& bridge, BridgeStream& stream) {
    const std::string head = read_bridge_head(stream);
    answer_bridge_request(bridge, head, stream);
}

void run_shell_bridge(ShellBridge bridge, BridgeLimits limits) {
    (void)platform::set_nonblocking(bridge.listener);
    const std::size_t table_size = connection_table_size(limits);
    // In accept order, the oldest first.
    std::deque<OpenConnection> open;
    std::vector<platform::WaitSlot> slots;
    std::optional<Clock::time_point> accept_paused_until;
    std::array<char, kBridgeReadBlock> block{};

    for (;;) {
        auto now = Clock::now();
        if (accept_paused_until && now >= *accept_paused_until) accept_paused_until.reset();
        // A full table still takes connections, by making room (below): left
        // in the backlog, a valid request would wait behind silent ones.
        const bool accepting = !accept_paused_until;

        std::optional<Clock::time_point> wake = accept_paused_until;
        for (const auto& connection : open)
            if (!wake || connection.deadline < *wake) wake = connection.deadline;
        std::optional<std::chrono::milliseconds> timeout;
        if (wake) {
            // Rounded up, so a wake never comes before the deadline it is for.
            timeout = std::chrono::ceil<std::chrono::milliseconds>(*wake - now);
        }

        slots.clear();
        for (const auto& connection : open) slots.push_back({.handle = connection.socket.native_handle()});
        if (accepting) slots.push_back({.handle = bridge.listener.native_handle()});
        if (auto waited = platform::wait_readable(slots, timeout); !waited) {
            // Only a shortage of memory makes the wait fail; do not spin on it.
            std::this_thread::sleep_for(limits.accept_pause);
            continue;
        }

        for (std::size_t i = 0; i < open.size(); ++i)
            if (slots[i].ready) read_once(open[i], block);

        if (accepting && slots.back().ready) {
            // Bounded, so clients that reconnect at once cannot keep the
            // thread from the heads it already holds.
            for (std::size_t accepted = 0; accepted < table_size; ++accepted) {
                platform::AcceptAttempt attempt = platform::accept_now(bridge.listener);
                if (attempt.failure == platform::AcceptFailure::would_block) break;
                if (attempt.failure == platform::AcceptFailure::out_of_handles) {
                    // The connection stays in the backlog and would wake the
                    // wait at once again: pause until descriptors may be free.
                    accept_paused_until = Clock::now() + limits.accept_pause;
                    break;
                }
                if (attempt.failure != platform::AcceptFailure::none) break;
                // Heads found complete this round are answered below, so the
                // table is over its size only until then.
                if (open.size() >= table_size) (void)make_room(open, block);
                open.push_back(OpenConnection{.socket = std::move(attempt.stream),
                                              .deadline = Clock::now() + limits.head_deadline});
                // A client usually sends its head right behind the connect:
                // take what is there already instead of waiting a round.
                read_once(open.back(), block);
            }
        }

        now = Clock::now();
        for (auto& connection : open) {
            if (connection.ready || now < connection.deadline) continue;
            read_all_arrived(connection, block);
            connection.ready = true;
        }

        // Answered in the order the connections came; each is closed at once
        // after its answer, without draining what it still sends.
        std::erase_if(open, [&](OpenConnection& connection) {
            if (!connection.ready) return false;
            answer_and_close(bridge, connection);
            return true;
        });
    }
}

}  // namespace tavrel
