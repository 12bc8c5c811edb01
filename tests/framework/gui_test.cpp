// The framework on a real display: single instance, windows driven from
// another thread, run and window events, renderer failures, notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child.h"
#include "framework/asset_protocol.h"
#include "support/eventually.h"
#include "support/window_box.h"

namespace tavrel {
EmbeddedAssetTable framework_test_assets();
}

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

std::string unique_id() {
    static std::atomic<int> counter{0};
    return "ai.tavrel.desktop.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class Scratch {
public:
    Scratch() {
        root_ = std::filesystem::temp_directory_path() / ("tavrel-fw-" + unique_id());
        std::filesystem::create_directories(root_);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string dir(const std::string& name) const {
        auto path = root_ / name;
        std::filesystem::create_directories(path);
        return path.string();
    }

private:
    std::filesystem::path root_;
};

// Waits for the helper's ready event; gives up at once when the helper ended.
bool ready(Child& child, const std::string& dir) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (wait_for_file(dir + "/ready", "ready", 100ms)) return true;
        if (!child.running()) return false;
    }
    return false;
}

ChildOptions app(const std::string& id, const std::string& dir, std::vector<std::string> extra = {}) {
    ChildOptions options;
    options.args = {"--helper=app", "--id=" + id, "--dir=" + dir};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    // The page's storage lives in the data folder: one per test.
    options.set_env = {{"TAVREL_DESKTOP_DATA_DIR", dir + "/data"}};
    options.capture_output = true;
    return options;
}

TEST(GuiSingleInstance, SecondStartHandsOverAndEndsWithZeroWhileTheFirstRuns) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();

    const std::string second_dir = scratch.dir("second");
    const std::string elsewhere = scratch.dir("elsewhere");
    auto options = app(id, second_dir, {"alpha", "two words"});
    options.cwd = elsewhere;
    Child second(options);
    const auto code = second.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "the second copy did not end";
    EXPECT_EQ(*code, 0) << second.output();
    EXPECT_FALSE(std::filesystem::exists(second_dir + "/ready")) << "the second copy ran its setup";

    ASSERT_TRUE(wait_for_file(first_dir + "/second.json", "}", 10s));
    const auto handed = nlohmann::json::parse(read_text(first_dir + "/second.json"));
    const auto args = handed.at("args").get<std::vector<std::string>>();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 2], "alpha");
    EXPECT_EQ(args.back(), "two words");
    EXPECT_EQ(handed.at("cwd").get<std::string>(), std::filesystem::canonical(elsewhere).string());
    ASSERT_TRUE(wait_for_file(first_dir + "/journal.txt", "second:visible 1", 10s)) << read_text(first_dir + "/journal.txt");
    EXPECT_TRUE(first.running());

    // The session asks the program to end: the exit road with code 0.
    first.signal(SIGTERM);
    const auto first_code = first.wait_for(30s);
    ASSERT_TRUE(first_code.has_value());
    EXPECT_EQ(*first_code, 0) << first.output();
    const std::string journal = read_text(first_dir + "/journal.txt");
    EXPECT_NE(journal.find("exit_requested 0\ndestroyed main\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\nexit 0\n"), std::string::npos) << journal;
}

TEST(GuiSingleInstance, GuardOfACopyThatDiedIsTakenOver) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_for(10s).has_value());

    const std::string next_dir = scratch.dir("next");
    Child next(app(id, next_dir));
    ASSERT_TRUE(ready(next, next_dir)) << next.output();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_for(30s), std::optional<int>(0)) << next.output();
}

TEST(GuiSingleInstance, TwoCopiesStartedAtOnceDoNotBothWin) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string a_dir = scratch.dir("a"), b_dir = scratch.dir("b");
    Child a(app(id, a_dir));
    Child b(app(id, b_dir));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<int> a_code, b_code;
    while (std::chrono::steady_clock::now() < deadline && !a_code && !b_code) {
        a_code = a.wait_for(50ms);
        b_code = b.wait_for(50ms);
    }
    ASSERT_TRUE(a_code || b_code) << "neither copy handed over";
    Child& winner = a_code ? b : a;
    const std::string winner_dir = a_code ? b_dir : a_dir;
    EXPECT_EQ(a_code ? *a_code : *b_code, 0) << (a_code ? a.output() : b.output());
    ASSERT_TRUE(ready(winner, winner_dir)) << winner.output();
    EXPECT_TRUE(wait_for_file(winner_dir + "/second.json", "}", 10s));
    EXPECT_TRUE(winner.running());
    winner.signal(SIGTERM);
    EXPECT_EQ(winner.wait_for(30s), std::optional<int>(0)) << winner.output();
}

TEST(GuiWindow, OperationsFromAnotherThreadAndTheExitRoad) {
    Scratch scratch;
    const std::string dir = scratch.dir("ops");
    // Watches what reaches the notification service on the session bus.
    const std::string monitor_log = dir + "/bus.txt";
    const std::string monitor = "exec dbus-monitor \"interface='org.freedesktop.Notifications',member='Notify'\" > " +
                                monitor_log + " 2>&1";
    ChildOptions watch;
    watch.args = {"--helper=shell", monitor};
    Child bus_watch(watch);
    ASSERT_TRUE(wait_for_file(monitor_log, "NameAcquired", 10s)) << read_text(monitor_log);
    Child child(app(unique_id(), dir, {"--window-ops"}));
    const auto code = child.wait_for(90s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt");
    EXPECT_EQ(*code, 5) << child.output();
    const std::string journal = read_text(dir + "/journal.txt");
    for (const char* line : {"record first record\nsetup\nready\n",
                             "ops:visible 1\nops:hide ok\nops:visible 0\nops:show ok\nops:visible 1\n",
                             "ops:minimized 0\n", "ops:attention ok\n", "ops:navigate bad error\n",
                             "ops:webview url data:", "ops:hook ok\n", "ops:with_webview ok\n",
                             "ops:failure kind 1 reason 2 code 15 source ", "ops:notify ok\n",
                             "ops:duplicate label refused\n", "ops:destroyed window freed\n", "ops:updater key\n",
                             "exit_requested 5\ndestroyed main\nexit 5\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(journal.find(line), std::string::npos) << journal << child.output();
    }
    // The source is the address the page shows when its renderer ends. The
    // engine shows the killing address only once it has taken over from the
    // first page, which a loaded machine may not have finished loading yet.
    const auto source_at = journal.find("ops:failure kind 1 reason 2 code 15 source ");
    if (source_at != std::string::npos) {
        const auto begin = journal.find("source ", source_at) + 7;
        const std::string source = journal.substr(begin, journal.find('\n', begin) - begin);
        EXPECT_TRUE(source == "chrome://kill" || source.starts_with("data:text/html,")) << source;
    }
    // The service reads markup, so the body's markup characters are escaped.
    EXPECT_TRUE(wait_for_file(monitor_log, "&lt;b&gt;bold&lt;/b&gt; &amp; a notification", 5s)) << read_text(monitor_log);
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The page of a small embedded interface, loaded through the application's
// scheme in the real view, reports what it could load and run. The engine is
// started ahead of the window, as the shell does, and shows nothing then.
TEST(GuiAssetProtocol, PageModuleStyleAndImageComeFromTheTableUnderThePagePolicy) {
    Scratch scratch;
    const std::string dir = scratch.dir("assets");
    Child child(app(unique_id(), dir, {"--assets", "--start-engine"}));
    const auto code = child.wait_for(90s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt");
    ASSERT_EQ(*code, 0) << child.output() << read_text(dir + "/journal.txt");
    EXPECT_NE(read_text(dir + "/journal.txt").find("setup\nengine started, windows shown: 0\n"), std::string::npos)
        << read_text(dir + "/journal.txt");
    const auto report = nlohmann::json::parse(percent_decoded(read_text(dir + "/assets.txt")));
    EXPECT_EQ(report.at("policy").get<std::string>(), page_security_policy(framework_test_assets(), "/index.html"));
    EXPECT_EQ(report.at("inline"), "blocked") << "a script without a listed hash must not run";
    EXPECT_EQ(report.at("plain"), "ran") << "a module of the page's own origin runs without an integrity attribute";
    EXPECT_EQ(report.at("style"), "rgb(1, 2, 3)") << "the style sheet is served as text/css";
    EXPECT_EQ(report.at("image"), "loaded 2x3");
    EXPECT_EQ(report.at("missing"), "failed") << "a file the table lacks is not found";
    EXPECT_EQ(report.at("history"), 1) << "the engine's start left nothing in the window's history";
}

TEST(GuiWindow, CloseCanBePreventedAndTheLastClosedWindowEndsTheApplication) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string dir = scratch.dir("close");
    Child child(app(id, dir, {"--prevent-first-close"}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    // The window manager may take a moment to manage the new window.
    const std::string close = "wmctrl -c 'Tavrel test " + id + "'";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::system(close.c_str()) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "close_requested main prevented", 10s));
    EXPECT_TRUE(child.running());
    ASSERT_EQ(std::system(close.c_str()), 0);
    const auto code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("close_requested main\ndestroyed main\nexit_requested\nexit 0\n"), std::string::npos)
        << journal;
}

TEST(GuiWindow, RestartEndsByTheExitRoadAndStartsAgainWithTheSameArguments) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string dir = scratch.dir("restart");
    Child child(app(id, dir, {"--restart-once"}));
    // The fresh start takes the single-instance guard again and runs its setup.
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "exit 0\nrecord first record\nsetup\nready\n", 60s))
        << read_text(dir + "/journal.txt") << child.output();
    EXPECT_TRUE(child.running());
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("setup\nready\nexit_requested 0\ndestroyed main\nexit 0\n"), std::string::npos) << journal;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0)) << child.output();
}

// Running and not a zombie.
bool process_alive(long pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The update case: the executable's file is replaced while it runs. The
// restart starts the new file, ends what the job started first, and hands
// the new image no descriptor of the old one.
TEST(GuiWindow, RestartAfterTheExecutableWasReplacedStartsTheNewFile) {
    Scratch scratch;
    const std::string dir = scratch.dir("replaced");
    const std::string program = dir + "/app-copy";
    std::filesystem::copy_file(self_path(), program);
    // Its job child runs under the keeper beside it.
    std::filesystem::copy_file(std::filesystem::path(self_path()).parent_path() / "tavrel-keeper",
                               dir + "/tavrel-keeper");
    auto options = app(unique_id(), dir, {"--restart-when=" + dir + "/go", "--job-child", "--leak-fd"});
    options.program = program;
    Child child(options);
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "ready\n", 60s)) << child.output();
    std::string journal = read_text(dir + "/journal.txt");
    const auto job_at = journal.find("job child ");
    ASSERT_NE(job_at, std::string::npos) << journal;
    ASSERT_NE(journal.find("leaked fd "), std::string::npos) << journal;
    const long job_child = std::stol(journal.substr(job_at + 10));
    ASSERT_TRUE(process_alive(job_child));

    // Replaced as an installer does it: a new file renamed over the old one.
    std::filesystem::copy_file(self_path(), program + ".new");
    std::filesystem::rename(program + ".new", program);
    std::ofstream(dir + "/go") << "1";

    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "exit 0\ninherited fd no\nleaked fd", 60s))
        << read_text(dir + "/journal.txt") << child.output();
    journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("exit 0\ninherited fd no\n"), std::string::npos) << journal << child.output();
    EXPECT_FALSE(process_alive(job_child)) << "the old image's job child still runs";
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0)) << child.output();
}

// A restart that cannot start the program again says why and ends non-zero.
TEST(GuiWindow, FailedRestartIsReportedAndEndsWithANonZeroCode) {
    Scratch scratch;
    const std::string dir = scratch.dir("removed");
    const std::string program = dir + "/app-copy";
    std::filesystem::copy_file(self_path(), program);
    auto options = app(unique_id(), dir, {"--restart-when=" + dir + "/go"});
    options.program = program;
    Child child(options);
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "ready\n", 60s)) << child.output();
    std::filesystem::remove(program);
    std::ofstream(dir + "/go") << "1";
    EXPECT_EQ(child.wait_for(60s), std::optional<int>(1)) << child.output();
    EXPECT_NE(read_text(dir + "/journal.txt").find("restart failed: the application could not start again: execv: "),
              std::string::npos)
        << read_text(dir + "/journal.txt");
    EXPECT_NE(child.output().find("[tavrel] the application could not start again: execv: "), std::string::npos)
        << child.output();
}

// A home folder with a short path, so that the guard's socket path fits in
// the cache folder.
struct ShortHome {
    ShortHome() {
        char pattern[] = "/tmp/th-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ShortHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Without a session runtime folder the guard lives in a 0700 folder of the
// user's own cache, never the shared temporary folder; a copy started
// there hands over as usual.
TEST(GuiSingleInstance, WithoutARuntimeFolderTheGuardLivesInThePrivateCacheFolder) {
    Scratch scratch;
    const std::string id = unique_id();
    ShortHome short_home;
    const std::string home = short_home.path;
    const std::string first_dir = scratch.dir("first");
    auto first_options = app(id, first_dir);
    first_options.unset_env = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
    first_options.set_env.emplace_back("HOME", home);
    Child first(first_options);
    ASSERT_TRUE(ready(first, first_dir)) << first.output();
    const auto folder = std::filesystem::path(home) / ".cache" / id;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() /
                                         (id + "-" + std::to_string(::getuid()) + ".lock")));

    const std::string second_dir = scratch.dir("second");
    auto second_options = app(id, second_dir);
    second_options.unset_env = first_options.unset_env;
    second_options.set_env.emplace_back("HOME", home);
    Child second(second_options);
    EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << second.output();
    EXPECT_TRUE(wait_for_file(first_dir + "/second.json", "}", 10s));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_for(30s), std::optional<int>(0)) << first.output();
}

// A guard folder that other users can use is refused with a clear text.
TEST(GuiSingleInstance, AGuardFolderOpenToOtherUsersIsRefused) {
    Scratch scratch;
    const std::string id = unique_id();
    ShortHome short_home;
    const std::string home = short_home.path;
    const auto folder = std::filesystem::path(home) / ".cache" / id;
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const std::string dir = scratch.dir("run");
    auto options = app(id, dir);
    options.unset_env = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
    options.set_env.emplace_back("HOME", home);
    Child child(options);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(3)) << child.output();
    EXPECT_NE(child.output().find("build failed: the single-instance plug-in could not start: the single-instance guard "
                                  "cannot be kept safe: the folder \"" + folder.string() +
                                  "\" is open to other users (mode 0777, 0700 expected)"),
              std::string::npos)
        << child.output();
}

// Where the cache folder would make the socket's path too long for a local
// socket, a shorter folder of the user's own takes the guard.
TEST(GuiSingleInstance, ASocketPathTooLongFallsBackToAShorterFolderOfTheUsers) {
    Scratch scratch;
    const std::string id = unique_id();
    ShortHome short_home;
    const std::string home = short_home.path;
    const std::string dir = scratch.dir("run");
    auto options = app(id, dir);
    options.unset_env = {"XDG_RUNTIME_DIR"};
    options.set_env.emplace_back("HOME", home);
    options.set_env.emplace_back("XDG_CACHE_HOME", home + "/" + std::string(100, 'c'));
    Child child(options);
    ASSERT_TRUE(ready(child, dir)) << child.output();
    const auto folder = std::filesystem::path(home) / ".tavrel";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder / (id + "-" + std::to_string(::getuid()) + ".lock")));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0)) << child.output();
}

// A socket served by another user gets neither the arguments nor the
// working folder of a start, even where the guard's lock is held.
TEST(GuiSingleInstance, ASocketServedByAnotherUserGetsNoHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to serve a socket as another user";
    Scratch scratch;
    const std::string id = unique_id();
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base = id + "-" + std::to_string(::getuid());
    // A living holder of the lock.
    const int lock = ::open((runtime / (base + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (runtime / (base + ".sock")).c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        // The credentials a peer sees are those of the moment of listen().
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) ::_exit(1);
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        long got = 0;
        for (ssize_t n; peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0;) got += n;
        const std::string text = std::to_string(got);
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    const std::string dir = scratch.dir("run");
    Child child(app(id, dir));
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(3)) << child.output();
    EXPECT_NE(child.output().find("is not served by this user's running copy: the peer runs as another user (user id 65534)"),
              std::string::npos)
        << child.output();
    char received[32] = {};
    EXPECT_GT(::read(report[0], received, sizeof received - 1), 0);
    EXPECT_STREQ(received, "0") << "bytes the other user's socket received";
    int status = 0;
    ::waitpid(server, &status, 0);
    ::close(report[0]);
    ::close(listener);
    ::close(lock);
    std::filesystem::remove(runtime / (base + ".sock"));
    std::filesystem::remove(runtime / (base + ".lock"));
}

// A lock file left behind (empty, as by a copy that died while writing it)
// never blocks a start: only a living holder does.
TEST(GuiSingleInstance, ALockLeftByADeadCopyIsTakenOver) {
    Scratch scratch;
    const std::string id = unique_id();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    const auto lock = std::filesystem::path(runtime) / (id + "-" + std::to_string(::getuid()) + ".lock");
    std::ofstream(lock).flush();
    const std::string dir = scratch.dir("run");
    Child child(app(id, dir));
    EXPECT_TRUE(ready(child, dir)) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0)) << child.output();
    std::filesystem::remove(lock);
}

// Silent connections of this user's, kept open: whenever the running copy
// closes one, another takes its place, until the object ends. Connects never
// block: one refused by a full listen queue is tried again on the next round,
// so the keeper always sees its stop and the join that ends it returns.
class SilentPeers {
public:
    SilentPeers(std::filesystem::path socket_path, std::size_t count)
        : path_(std::move(socket_path)), fds_(count, -1) {
        all_opened_ = eventually(30s, [this] {
            refill();
            return std::ranges::all_of(fds_, [](int fd) { return fd >= 0; });
        });
        keeper_ = std::thread([this] {
            while (!stop_.load()) {
                refill();
                std::vector<pollfd> watched;
                for (int fd : fds_) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
                if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    if (watched[i].revents == 0) continue;
                    ::close(fds_[i]);
                    fds_[i] = -1;
                }
            }
        });
    }
    ~SilentPeers() {
        stop_.store(true);
        keeper_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    bool all_opened() const { return all_opened_; }

private:
    void refill() {
        for (int& fd : fds_)
            if (fd < 0) fd = open_one();
    }
    int open_one() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::filesystem::path path_;
    std::vector<int> fds_;  // the keeper's alone once it runs
    bool all_opened_ = false;
    std::atomic<bool> stop_{false};
    std::thread keeper_;
};

std::filesystem::path guard_socket(const std::string& id) {
    return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (id + "-" + std::to_string(::getuid()) + ".sock");
}

// Connections that never say anything, replaced as soon as the running copy
// drops them, do not keep a real hand-over out.
TEST(GuiSingleInstance, SilentPeersDoNotStarveAHandOver) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();
    {
        SilentPeers silent(guard_socket(id), 20);
        ASSERT_TRUE(silent.all_opened());
        const std::string second_dir = scratch.dir("second");
        Child second(app(id, second_dir));
        EXPECT_EQ(second.wait_for(60s), std::optional<int>(0)) << second.output();
    }
    EXPECT_TRUE(wait_for_file(first_dir + "/second.json", "}", 10s));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_for(30s), std::optional<int>(0)) << first.output();
}

// As long an argument list as the system lets a program have is handed over.
TEST(GuiSingleInstance, ALongArgumentListIsHandedOver) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();
    std::vector<std::string> many;
    for (int i = 0; i < 10'000; ++i) many.push_back(std::to_string(i) + "-" + std::string(114, 'x'));
    const std::string second_dir = scratch.dir("second");
    Child second(app(id, second_dir, many));
    EXPECT_EQ(second.wait_for(60s), std::optional<int>(0)) << second.output();
    ASSERT_TRUE(wait_for_file(first_dir + "/second.json", "}", 30s));
    const auto args = nlohmann::json::parse(read_text(first_dir + "/second.json")).at("args").get<std::vector<std::string>>();
    ASSERT_GE(args.size(), many.size());
    EXPECT_TRUE(std::equal(many.begin(), many.end(), args.end() - many.size()));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_for(30s), std::optional<int>(0)) << first.output();
}

TEST(GuiTray, WithoutATrayHostBuildingATrayIconFails) {
    if (std::getenv("TAVREL_TEST_TRAY")) GTEST_SKIP() << "a tray host runs in this session";
    Scratch scratch;
    const std::string dir = scratch.dir("tray");
    Child child(app(unique_id(), dir, {"--tray"}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("tray error no system tray is available\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("tray count 0\n"), std::string::npos) << journal;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

// Runs a desktop tool's command line; its standard output. A tool that
// waits on a display that does not answer is ended after a minute.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(("timeout -s KILL 60 " + command).c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

using Box = WindowBox;

// A window's place on the screen, as the X server reports it.
std::optional<Box> window_box(const std::string& id) {
    return parse_xwininfo(output_of("xwininfo -id " + id + " 2>/dev/null"));
}

std::vector<std::string> windows_of(int pid, bool only_visible) {
    std::istringstream ids(
        output_of("xdotool search " + std::string(only_visible ? "--onlyvisible " : "") + "--pid " + std::to_string(pid) + " 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string id; std::getline(ids, id);)
        if (!id.empty()) out.push_back(id);
    return out;
}

// The lines of the window tree below the tray host's panel.
std::string panel_subtree(const std::string& tree) {
    const auto panel = tree.find("(\"panel\" \"trayer\")");
    if (panel == std::string::npos) return {};
    const auto line_start = tree.rfind('\n', panel) + 1;
    const auto depth = tree.find_first_not_of(' ', line_start) - line_start;
    std::string below;
    std::istringstream rest(tree.substr(tree.find('\n', panel) + 1));
    for (std::string line; std::getline(rest, line);) {
        const auto indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || indent <= depth) break;
        below += line + "\n";
    }
    return below;
}

// The program's icon inside the tray host's panel, once it can be clicked.
std::optional<Box> tray_icon_of(int pid) {
    std::optional<Box> found;
    eventually(30s, [&] {
        const std::string panel = panel_subtree(output_of("xwininfo -root -tree 2>/dev/null"));
        for (const std::string& id : windows_of(pid, false)) {
            char hex[32];
            std::snprintf(hex, sizeof hex, " 0x%lx ", std::stoul(id));
            if (panel.find(hex) == std::string::npos) continue;
            auto box = window_box(id);
            if (box && box->viewable && box->width > 0) {
                found = box;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The program's pop-up menu, once it shows: a window of its own placed on
// the screen by the program itself, outside the window manager's frames.
std::optional<Box> popup_menu_of(int pid) {
    std::optional<Box> found;
    eventually(10s, [&] {
        const std::string top_level = output_of("xwininfo -root -children 2>/dev/null");
        for (const std::string& id : windows_of(pid, true)) {
            char hex[32];
            std::snprintf(hex, sizeof hex, " 0x%lx ", std::stoul(id));
            if (top_level.find(hex) == std::string::npos) continue;
            auto box = window_box(id);
            if (box && box->viewable && box->width > 3 && box->height > 3) {
                found = box;
                return true;
            }
        }
        return false;
    });
    return found;
}

void click_at(int x, int y, int button) {
    const std::string command =
        "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Needs a tray host (the session's trayer panel).
class GuiTrayHost : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(GuiTrayImages, GuiTrayHost, ::testing::Values("--tray", "--tray-without-image"),
                         [](const auto& info) { return std::string(info.index == 0 ? "WithImage" : "WithoutImage"); });

TEST_P(GuiTrayHost, TrayIconClicksAndMenu) {
    if (!std::getenv("TAVREL_TEST_TRAY")) GTEST_SKIP() << "no tray host in this session";
    Scratch scratch;
    const std::string dir = scratch.dir("tray");
    Child child(app(unique_id(), dir, {"--tray", GetParam()}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("tray built\ntray again refused\ntray count 1\n"), std::string::npos) << journal;

    const auto icon = tray_icon_of(child.pid());
    ASSERT_TRUE(icon) << output_of("xwininfo -root -tree");
    // A loaded display now and then loses a click: each click is made again
    // while what it should bring about has not come.
    bool clicked = false;
    for (int attempt = 0; attempt < 5 && !clicked; ++attempt) {
        click_at(icon->centre_x(), icon->y + icon->height / 2, 1);
        clicked = wait_for_file(dir + "/journal.txt", "tray click left up test-tray\n", 10s);
    }
    EXPECT_TRUE(clicked) << read_text(dir + "/journal.txt");
    // The right button opens the menu; its second (last) item is quit.
    std::optional<int> code;
    for (int attempt = 0; attempt < 5 && !code; ++attempt) {
        click_at(icon->centre_x(), icon->y + icon->height / 2, 3);
        const auto menu = popup_menu_of(child.pid());
        if (!menu) continue;
        click_at(menu->centre_x(), menu->y + menu->height * 3 / 4, 1);
        code = child.wait_for(10s);
    }
    if (!code) code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt") << output_of("xwininfo -root -tree");
    EXPECT_EQ(*code, 0);
    journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("menu quit\nexit_requested 0\ndestroyed main\nexit 0\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace tavrel::test
