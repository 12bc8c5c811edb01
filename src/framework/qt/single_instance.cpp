// One running copy per user: an advisory lock held for the life of the copy
// decides which copy runs; the running copy listens on a local socket, and a
// later copy hands its arguments and working directory over there and ends
// with exit code 0. Both live in a folder only this user can use, and each
// side checks that the other runs as this user.
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/plugins.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/instance_guard.h"
#include "platform/path_text.h"
#include "platform/self_process.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Any argument list the system lets a program have: Linux allows 6 MiB of
// argument text, and JSON writes one byte as at most six.
constexpr std::uint32_t kMaxMessage = 40u << 20;
constexpr auto kHandOverLimit = 10s;
constexpr auto kSendLimit = 10s;
const QByteArray kAcknowledgement = "ok\n";

// Peers are read side by side; one more makes room by dropping the oldest.
constexpr std::size_t kMaxServedAtOnce = 64;
constexpr auto kPeerLimit = 5s;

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

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(platform::path_to_utf8(path)); }

QByteArray frame(const std::string& payload) {
    QByteArray out;
    const auto size = std::uint32_t(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((size >> shift) & 0xff));
    out.append(payload.data(), qsizetype(payload.size()));
    return out;
}

// Reads exactly `count` bytes within the time left until `deadline`.
bool read_exactly(QLocalSocket& socket, qint64 count, QByteArray& out,
                  std::chrono::steady_clock::time_point deadline) {
    while (out.size() < count) {
        if (socket.bytesAvailable() == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !socket.waitForReadyRead(int(left.count()))) return false;
        }
        out.append(socket.read(count - out.size()));
    }
    return true;
}

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(std::function<void(App&, const SecondInstance&)> callback)
        : callback_(std::move(callback)) {}

    ~SingleInstancePlugin() override { release(); }

    std::string name() const override { return "single-instance"; }

    Result<void> initialize(PluginHost& host) override {
        const std::string& identifier = host.app().context().config.identifier;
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
            return listen(host);
        }
        if (auto handed = hand_over(); !handed) return handed;
        host.end_process(0);
        return make_error("unreachable");
    }

private:
    Result<void> listen(PluginHost& host) {
        std::promise<Result<void>> ready;
        auto started = ready.get_future();
        // The socket is served on a thread of its own, so a second copy is
        // answered at once even while the event loop is busy; peers are read
        // side by side, each within a deadline of its own, so a silent one
        // holds up no other.
        listener_.reset(QThread::create([this, &host, &ready] {
            std::deque<QLocalSocket*> reading;  // oldest first; children of the server
            const auto drop = [&reading](QLocalSocket* peer) {
                std::erase(reading, peer);
                peer->abort();
                peer->deleteLater();
            };
            QLocalServer server;
            server.setSocketOptions(QLocalServer::UserAccessOption);
            // The lock is ours: whatever is left at the path is a dead copy's.
            QLocalServer::removeServer(qpath(socket_path_));
            if (!server.listen(qpath(socket_path_))) {
                ready.set_value(make_error("the socket " + platform::display_path(socket_path_) +
                                           " could not listen: " + server.errorString().toStdString()));
                return;
            }
            ready.set_value(Result<void>());
            App* app = &host.app();
            QObject::connect(&server, &QLocalServer::newConnection, &server, [&, app] {
                while (QLocalSocket* peer = server.nextPendingConnection()) {
                    if (!platform::check_socket_peer_is_own_user(peer->socketDescriptor())) {
                        drop(peer);
                        continue;
                    }
                    if (reading.size() >= kMaxServedAtOnce) drop(reading.front());
                    reading.push_back(peer);
                    QTimer::singleShot(kPeerLimit, peer, [peer, &drop] { drop(peer); });
                    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, &host, &reading, &drop, app, peer] {
                        if (std::ranges::find(reading, peer) == reading.end()) return;
                        const qint64 size = arrived_frame(*peer);
                        if (size == 0) return;
                        std::optional<SecondInstance> second;
                        if (size > 0) second = parse(peer->read(size));
                        if (!second) return drop(peer);
                        std::erase(reading, peer);
                        peer->write(kAcknowledgement);
                        // Closed once the answer is out; the deadline still ends it.
                        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                        peer->disconnectFromServer();
                        if (stopping_.load()) return;
                        host.post_to_loop([this, app, second = std::move(*second)] {
                            if (callback_) callback_(*app, second);
                        });
                    });
                }
            });
            QEventLoop loop;
            if (!stopping_.load()) loop.exec();
        }));
        listener_->start();
        auto result = started.get();
        if (!result) {
            listener_->wait();
            platform::release_instance_lock(std::exchange(lock_, -1));
            return result;
        }
        host.at_end([this] { release(); });
        return {};
    }

    // The length of the peer's frame (four bytes of size, then the message)
    // once all of it has come; 0 while it is arriving; -1 above the limit.
    static qint64 arrived_frame(QLocalSocket& peer) {
        if (peer.bytesAvailable() < 4) return 0;
        const QByteArray head = peer.peek(4);
        std::uint32_t size = 0;
        for (char byte : head) size = (size << 8) | std::uint8_t(byte);
        if (size > kMaxMessage) return -1;
        return peer.bytesAvailable() >= 4 + qint64(size) ? 4 + qint64(size) : 0;
    }

    static std::optional<SecondInstance> parse(const QByteArray& frame) {
        const auto message = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
        if (!message.is_object() || !message.contains("args") || !message.contains("cwd")) return std::nullopt;
        SecondInstance second;
        try {
            second.args = message.at("args").get<std::vector<std::string>>();
            second.cwd = message.at("cwd").get<std::string>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        return second;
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
        const QByteArray framed = frame(message.dump());

        // The running copy may have taken the guard a moment ago and not be
        // listening yet: keep trying until the limit.
        const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
        QLocalSocket socket;
        std::string last = "no attempt made";
        while (true) {
            socket.connectToServer(qpath(socket_path_));
            if (socket.waitForConnected(1000)) break;
            last = socket.errorString().toStdString();
            socket.abort();
            if (std::chrono::steady_clock::now() >= deadline)
                return make_error("the running copy of the application does not answer at " +
                                  platform::display_path(socket_path_) + ": " + last);
            std::this_thread::sleep_for(100ms);
        }
        // Only a copy of this user's gets the arguments and working folder.
        if (auto peer = platform::check_socket_peer_is_own_user(socket.socketDescriptor()); !peer)
            return make_error("the single-instance socket " + platform::display_path(socket_path_) +
                              " is not served by this user's running copy: " + peer.error());
        // Lets the running copy bring its window to the front on the hand-over.
        (void)platform::allow_socket_peer_foreground(socket.socketDescriptor());
        // One bound for the whole exchange, however long the argument list.
        const auto send_deadline = std::chrono::steady_clock::now() + kSendLimit;
        socket.write(framed);
        while (socket.bytesToWrite() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(send_deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !socket.waitForBytesWritten(int(left.count())))
                return make_error("the hand-over to the running copy failed: " + socket.errorString().toStdString());
        }
        QByteArray answer;
        if (!read_exactly(socket, kAcknowledgement.size(), answer, send_deadline) ||
            answer != kAcknowledgement)
            return make_error("the running copy did not confirm the hand-over");
        socket.disconnectFromServer();
        return {};
    }

    void release() {
        stopping_.store(true);
        if (listener_) {
            listener_->quit();
            listener_->wait();
        }
        listener_.reset();
        platform::release_instance_lock(std::exchange(lock_, -1));
    }

    std::function<void(App&, const SecondInstance&)> callback_;
    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    int lock_ = -1;
    std::unique_ptr<QThread> listener_;
    std::atomic<bool> stopping_{false};
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::function<void(App&, const SecondInstance&)> on_second_instance) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace tavrel
