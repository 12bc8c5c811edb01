// One running copy per user: an advisory lock held for the life of the copy
// decides which copy runs; the running copy listens on a local socket, and a
// later copy hands its arguments and working directory over there and ends
// with exit code 0. Both live in a folder only this user can use, and each
// side checks that the other runs as this user. None of it needs the window
// system: a second copy hands over before the window back end is loaded, and
// the running copy listens from then on, answering at once on a thread of its
// own even while the event loop is busy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/instance_guard.h"
#include "platform/local_socket.h"
#include "platform/self_process.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Any argument list the system lets a program have: Linux allows 6 MiB of
// argument text, and JSON writes one byte as at most six.
constexpr std::uint32_t kMaxMessage = 40u << 20;
constexpr auto kHandOverLimit = 10s;
constexpr auto kSendLimit = 10s;
constexpr std::string_view kAcknowledgement = "ok\n";

// Peers are read side by side; one more makes room by dropping the oldest.
constexpr std::size_t kMaxServedAtOnce = 64;
constexpr auto kPeerLimit = 5s;
constexpr int kBacklog = 64;
// How long the end of the application waits for the listening thread.
constexpr auto kStopLimit = 2s;

std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
    const auto value = platform::env_lookup(name);
    if (!value.is_text() || value.value.empty()) return std::nullopt;
    std::filesystem::path path(value.value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Where the guard may live, best first: the session's runtime folder when it
// is this user's alone, else a folder of the user's own cache; a shorter one
// of the user's takes over where a socket's path would be too long.
struct GuardFolder {
    std::filesystem::path folder;
    bool ours_to_make = false;  // made by us, mode 0700
};

std::vector<GuardFolder> guard_folders(const std::string& identifier) {
    std::vector<GuardFolder> folders;
    // The session's runtime folder counts only when it is this user's alone.
    if (auto runtime = absolute_env_folder("XDG_RUNTIME_DIR"); runtime && platform::check_own_private_folder(*runtime))
        folders.push_back({*runtime, false});
    std::optional<std::filesystem::path> cache = absolute_env_folder("XDG_CACHE_HOME");
    const auto home = absolute_env_folder("HOME");
    if (!cache && home) cache = *home / ".cache";
    if (cache) folders.push_back({*cache / identifier, true});
    if (home) folders.push_back({*home / ".tavrel", true});
    return folders;
}

std::string frame(const std::string& payload) {
    std::string out;
    const auto size = std::uint32_t(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((size >> shift) & 0xff));
    out += payload;
    return out;
}

std::optional<SecondInstance> parse(std::string_view message) {
    const auto json = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
    if (!json.is_object() || !json.contains("args") || !json.contains("cwd")) return std::nullopt;
    SecondInstance second;
    try {
        second.args = json.at("args").get<std::vector<std::string>>();
        second.cwd = json.at("cwd").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return second;
}

// What the listening thread shares with the plug-in; it outlives either.
struct Listening {
    platform::LocalListener listener;
    std::filesystem::path socket_path;

    std::mutex lock;
    std::condition_variable ended_changed;
    bool ended = false;
    std::atomic<bool> stopping{false};
    // Until the event loop exists, what was handed over waits here.
    PluginHost* host = nullptr;
    std::function<void(App&, const SecondInstance&)> callback;
    std::vector<SecondInstance> waiting;

    void deliver(SecondInstance second) {
        std::lock_guard guard(lock);
        if (stopping.load()) return;
        if (host == nullptr) {
            waiting.push_back(std::move(second));
            return;
        }
        post(std::move(second));
    }

    // Under the lock.
    void post(SecondInstance second) {
        PluginHost* to = host;
        to->post_to_loop([to, callback = callback, second = std::move(second)] {
            if (callback) callback(to->app(), second);
        });
    }
};

// A peer being read: its frame (four bytes of size, then the message) comes
// in pieces.
struct Peer {
    platform::LocalStream stream;
    std::string got;
    Clock::time_point deadline;
};

// The length of the frame once all of it has come; 0 while it is arriving;
// -1 above the limit.
std::int64_t arrived_frame(const std::string& got) {
    if (got.size() < 4) return 0;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | std::uint8_t(got[i]);
    if (size > kMaxMessage) return -1;
    return got.size() >= 4 + std::size_t(size) ? 4 + std::int64_t(size) : 0;
}

// The listening thread: peers are read side by side, each within a deadline
// of its own, so a silent one holds up no other.
void serve(const std::shared_ptr<Listening>& shared) {
    std::deque<Peer> reading;  // oldest first
    std::vector<char> buffer(64 * 1024);
    while (!shared->stopping.load()) {
        const auto now = Clock::now();
        std::erase_if(reading, [now](const Peer& peer) { return peer.deadline <= now; });
        std::vector<platform::LocalStream*> streams;
        std::optional<std::chrono::milliseconds> timeout;
        for (auto& peer : reading) {
            streams.push_back(&peer.stream);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peer.deadline - now) + 1ms;
            if (!timeout || left < *timeout) timeout = left;
        }
        auto ready = platform::wait_local_readable(shared->listener, streams, timeout);
        if (!ready) {
            // Nothing here can mend a wait that fails; try again shortly.
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (shared->stopping.load()) break;

        // Peers first: a new one goes to the back and must not push out one
        // whose message has just come in. Those done are marked, then go.
        std::vector<bool> done(reading.size(), false);
        std::vector<SecondInstance> arrived;
        for (std::size_t i = 0; i < reading.size(); ++i) {
            if (!ready->streams[i]) continue;
            Peer& peer = reading[i];
            bool drop = false;
            std::int64_t size = 0;
            for (;;) {
                auto got = peer.stream.receive_now(buffer);
                if (!got || (*got && **got == 0)) {
                    drop = true;
                    break;
                }
                if (!*got) break;
                peer.got.append(buffer.data(), **got);
                if ((size = arrived_frame(peer.got)) != 0) break;
            }
            if (size == 0 && !drop) size = arrived_frame(peer.got);
            if (size < 0) drop = true;
            std::optional<SecondInstance> second;
            if (!drop && size > 0) {
                second = parse(std::string_view(peer.got).substr(4, std::size_t(size) - 4));
                if (!second) drop = true;
            }
            if (second) {
                peer.stream.send_now(kAcknowledgement);
                arrived.push_back(std::move(*second));
            }
            done[i] = drop || second;
        }
        for (std::size_t i = reading.size(); i-- > 0;)
            if (done[i]) reading.erase(reading.begin() + std::ptrdiff_t(i));
        for (auto& second : arrived) shared->deliver(std::move(second));

        if (!ready->listener) continue;
        for (;;) {
            auto accepted = shared->listener.accept_now();
            if (!accepted) {
                // Out of descriptors, most likely: the oldest peer makes room,
                // or, with none, time passes before the next try.
                if (!reading.empty()) {
                    reading.pop_front();
                } else {
                    std::this_thread::sleep_for(100ms);
                }
                break;
            }
            if (!*accepted) break;
            if (!platform::check_socket_peer_is_own_user((*accepted)->native_handle())) continue;
            if (reading.size() >= kMaxServedAtOnce) reading.pop_front();
            reading.push_back(Peer{std::move(**accepted), {}, Clock::now() + kPeerLimit});
        }
    }
    std::lock_guard guard(shared->lock);
    shared->ended = true;
    shared->ended_changed.notify_all();
}

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(std::function<void(App&, const SecondInstance&)> callback)
        : callback_(std::move(callback)) {}

    ~SingleInstancePlugin() override { release(); }

    std::string name() const override { return "single-instance"; }

    Result<void> prepare(StartHost& host) override {
        const std::string& identifier = host.context().config.identifier;
        const std::string base = identifier + "-" + platform::own_user_key();
        std::string refused;
        for (const auto& candidate : guard_folders(identifier)) {
            const auto socket = candidate.folder / (base + ".sock");
            if (socket.native().size() > platform::local_socket_path_limit()) continue;
            if (candidate.ours_to_make) {
                if (auto made = platform::prepare_private_folder(candidate.folder); !made) {
                    refused = made.error();
                    break;
                }
            }
            socket_path_ = socket;
            lock_path_ = candidate.folder / (base + ".lock");
            break;
        }
        if (!refused.empty()) return make_error("the single-instance guard cannot be kept safe: " + refused);
        if (socket_path_.empty())
            return make_error(
                "no folder of this user's can hold the single-instance guard: XDG_RUNTIME_DIR, XDG_CACHE_HOME and "
                "HOME name none, or only ones whose socket path would be too long");

        auto taken = platform::try_take_instance_lock(lock_path_);
        if (!taken) return make_error(taken.error());
        if (*taken) {
            lock_ = **taken;
            return listen();
        }
        if (auto handed = hand_over(); !handed) return handed;
        host.end_process(0);
    }

    Result<void> initialize(PluginHost& host) override {
        if (!listening_) return {};
        {
            std::lock_guard guard(listening_->lock);
            listening_->host = &host;
            for (auto& second : listening_->waiting) listening_->post(std::move(second));
            listening_->waiting.clear();
        }
        host.at_end([this] { release(); });
        return {};
    }

private:
    Result<void> listen() {
        // The lock is ours: whatever is left at the path is a dead copy's.
        auto listener = platform::LocalListener::listen(socket_path_, kBacklog);
        if (!listener) {
            platform::release_instance_lock(std::exchange(lock_, -1));
            return make_error("the socket " + platform::display_path(socket_path_) + " could not listen: " +
                              listener.error());
        }
        auto shared = std::make_shared<Listening>();
        shared->listener = std::move(*listener);
        shared->socket_path = socket_path_;
        shared->callback = callback_;
        auto started = platform::start_detached_thread([shared] { serve(shared); });
        if (!started) {
            platform::release_instance_lock(std::exchange(lock_, -1));
            return make_error("the socket " + platform::display_path(socket_path_) + " cannot be served: " +
                              started.error());
        }
        listening_ = std::move(shared);
        return {};
    }

    Result<void> hand_over() {
        nlohmann::json message = nlohmann::json::object();
        std::vector<std::string> args;
        if (auto own = platform::own_arguments()) {
            for (const auto& arg : *own) args.push_back(platform::utf8_lossy(arg));
        }
        std::error_code error;
        const auto cwd = std::filesystem::current_path(error);
        message["args"] = args;
        message["cwd"] = error ? std::string() : platform::display_path(cwd);
        const std::string framed = frame(message.dump());

        // The running copy may have taken the guard a moment ago and not be
        // listening yet: keep trying until the limit.
        const auto deadline = Clock::now() + kHandOverLimit;
        std::string last = "no attempt made";
        std::optional<platform::LocalStream> socket;
        while (true) {
            auto connected = platform::LocalStream::connect(socket_path_);
            if (connected) {
                socket.emplace(std::move(*connected));
                break;
            }
            last = connected.error();
            if (Clock::now() >= deadline)
                return make_error("the running copy of the application does not answer at " +
                                  platform::display_path(socket_path_) + ": " + last);
            std::this_thread::sleep_for(100ms);
        }
        // Only a copy of this user's gets the arguments and working folder.
        if (auto peer = platform::check_socket_peer_is_own_user(socket->native_handle()); !peer)
            return make_error("the single-instance socket " + platform::display_path(socket_path_) +
                              " is not served by this user's running copy: " + peer.error());
        // Lets the running copy bring its window to the front on the hand-over.
        (void)platform::allow_socket_peer_foreground(socket->native_handle());
        // One bound for the whole exchange, however long the argument list.
        const auto send_deadline = Clock::now() + kSendLimit;
        if (auto sent = socket->send_all(framed, send_deadline); !sent)
            return make_error("the hand-over to the running copy failed: " + sent.error());
        std::string answer;
        char buffer[8];
        while (answer.size() < kAcknowledgement.size()) {
            auto got = socket->receive(std::span<char>(buffer, kAcknowledgement.size() - answer.size()), send_deadline);
            if (!got || *got == 0) break;
            answer.append(buffer, *got);
        }
        if (answer != kAcknowledgement) return make_error("the running copy did not confirm the hand-over");
        return {};
    }

    void release() {
        if (listening_) {
            auto shared = std::exchange(listening_, nullptr);
            {
                std::lock_guard guard(shared->lock);
                shared->stopping.store(true);
                shared->host = nullptr;
                shared->waiting.clear();
            }
            // A connection wakes the thread, which then sees the stop.
            (void)platform::LocalStream::connect(shared->socket_path);
            std::unique_lock guard(shared->lock);
            shared->ended_changed.wait_for(guard, kStopLimit, [&] { return shared->ended; });
        }
        platform::release_instance_lock(std::exchange(lock_, -1));
    }

    std::function<void(App&, const SecondInstance&)> callback_;
    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    int lock_ = -1;
    std::shared_ptr<Listening> listening_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::function<void(App&, const SecondInstance&)> on_second_instance) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace tavrel
