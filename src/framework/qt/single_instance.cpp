// One running copy per user: a lock file decides which copy runs; the running
// copy listens on a local socket, and a later copy hands its arguments and
// working directory over there and ends with exit code 0.
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/plugins.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/self_process.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxMessage = 1 << 20;
constexpr auto kHandOverLimit = 10s;
const QByteArray kAcknowledgement = "ok\n";

std::filesystem::path guard_folder() {
    const auto runtime = platform::env_lookup("XDG_RUNTIME_DIR");
    if (runtime.is_text() && std::filesystem::path(runtime.value).is_absolute()) {
        std::error_code error;
        if (std::filesystem::is_directory(runtime.value, error)) return runtime.value;
    }
    return std::filesystem::temp_directory_path();
}

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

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
        const std::string base = host.app().context().config.identifier + "-" + platform::own_user_key();
        const auto folder = guard_folder();
        socket_path_ = folder / (base + ".sock");
        lock_ = std::make_unique<QLockFile>(qpath(folder / (base + ".lock")));
        // Only a dead holder makes the guard stale, however old it is.
        lock_->setStaleLockTime(0);
        if (lock_->tryLock(0)) return listen(host);
        if (lock_->error() != QLockFile::LockFailedError) {
            return make_error("the guard " + platform::display_path(folder / (base + ".lock")) +
                              " could not be taken");
        }
        lock_.reset();
        if (auto handed = hand_over(); !handed) return handed;
        host.end_process(0);
        return make_error("unreachable");
    }

private:
    Result<void> listen(PluginHost& host) {
        std::promise<Result<void>> ready;
        auto started = ready.get_future();
        // The socket is served on a thread of its own, so a second copy is
        // answered at once even while the event loop is busy.
        listener_.reset(QThread::create([this, &host, &ready] {
            QLocalServer server;
            server.setSocketOptions(QLocalServer::UserAccessOption);
            QLocalServer::removeServer(qpath(socket_path_));
            if (!server.listen(qpath(socket_path_))) {
                ready.set_value(make_error("the socket " + platform::display_path(socket_path_) +
                                           " could not listen: " + server.errorString().toStdString()));
                return;
            }
            ready.set_value(Result<void>());
            while (!stopping_.load()) {
                bool timed_out = false;
                if (!server.waitForNewConnection(200, &timed_out)) continue;
                std::unique_ptr<QLocalSocket> peer(server.nextPendingConnection());
                if (!peer) continue;
                auto second = receive(*peer);
                if (!second) continue;
                peer->write(kAcknowledgement);
                peer->waitForBytesWritten(2000);
                peer->disconnectFromServer();
                App* app = &host.app();
                host.post_to_loop([this, app, second = std::move(*second)] {
                    if (callback_) callback_(*app, second);
                });
            }
        }));
        listener_->start();
        auto result = started.get();
        if (!result) {
            listener_->wait();
            lock_->unlock();
            return result;
        }
        host.at_end([this] { release(); });
        return {};
    }

    static std::optional<SecondInstance> receive(QLocalSocket& peer) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        QByteArray head;
        if (!read_exactly(peer, 4, head, deadline)) return std::nullopt;
        std::uint32_t size = 0;
        for (char byte : head) size = (size << 8) | std::uint8_t(byte);
        if (size > kMaxMessage) return std::nullopt;
        QByteArray body;
        if (!read_exactly(peer, size, body, deadline)) return std::nullopt;
        const auto message = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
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
        socket.write(framed);
        if (!socket.waitForBytesWritten(5000))
            return make_error("the hand-over to the running copy failed: " + socket.errorString().toStdString());
        QByteArray answer;
        if (!read_exactly(socket, kAcknowledgement.size(), answer, std::chrono::steady_clock::now() + 5s) ||
            answer != kAcknowledgement)
            return make_error("the running copy did not confirm the hand-over");
        socket.disconnectFromServer();
        return {};
    }

    void release() {
        stopping_.store(true);
        if (listener_) listener_->wait();
        listener_.reset();
        if (lock_) lock_->unlock();
        lock_.reset();
    }

    std::function<void(App&, const SecondInstance&)> callback_;
    std::filesystem::path socket_path_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QThread> listener_;
    std::atomic<bool> stopping_{false};
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::function<void(App&, const SecondInstance&)> on_second_instance) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace tavrel
