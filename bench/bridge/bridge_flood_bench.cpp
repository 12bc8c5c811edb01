// Valid requests to the shell bridge while local programs flood it with
// silent connections (by default 4 programs x 600 connections, each replaced
// the moment the bridge closes it). One valid request at a time, half of them
// with the whole head in one write, half with the head in two writes 50 ms
// apart; each request's wait runs from before its connect to the end of its
// answer. The figures are the median and worst waits under the flood against
// the same requests without it, measured in this run, with the machine's
// load. The goal: under the flood every valid request gets 200 within 3 s.
//
//   bridge_flood_bench [--programs N] [--connections N] [--requests N]

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/connection_flood.h"
#include "updater/shell_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrel::platform::SocketAddress;
using tavrel::platform::TcpListener;
using tavrel::platform::TcpStream;

// The same fixed token the bridge is given in start_bridge.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The first write stops after the Host line, so the head stays incomplete, with no blank line,
// until the second write brings the token and the end of the head.
const std::string kFirstWrite = "GET /app-update/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kSecondWrite = "Authorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";

// The status route never reaches the application.
class IdleApp final : public tavrel::BridgeApp {
public:
    // Every member answers with a fixed value or a refusal; restart, which may not return, ends
    // the process instead.
    tavrel::Result<std::unique_ptr<tavrel::UpdaterBuilder>> updater_builder() override {
        return tavrel::make_error("none");
    }
    std::string package_version() const override { return "0.2.19"; }
    std::shared_ptr<tavrel::BridgeWindow> main_window() override { return nullptr; }
    tavrel::Result<void> notify(const std::string&, const std::string&) override { return {}; }
    void exit(int) override {}
    [[noreturn]] void restart() override { std::abort(); }
    tavrel::Result<void> spawn_task(std::function<void()>) override { return tavrel::make_error("none"); }
};

// Port 0 lets the system pick a free loopback port; this one bridge serves both the quiet and the
// flooded phase.
std::uint16_t start_bridge() {
    auto listener = TcpListener::bind_loopback(0, 128).value();
    const auto port = listener.local_address()->port;
    auto bridge = std::make_shared<tavrel::ShellBridge>(tavrel::ShellBridge{.app = std::make_shared<IdleApp>(),
                                                                            .token = kToken,
                                                                            .listener = std::move(listener),
                                                                            .update_state = tavrel::make_update_state()});
    // Detached and never stopped, so the bridge serves until the process exits.
    std::thread([bridge] { tavrel::run_shell_bridge(std::move(*bridge)); }).detach();
    return port;
}

// The result of one valid request, all retries included.
struct Outcome {
    double seconds = 0;     // from before the first connect to the end of the answer
    std::string status;     // the status line, or why there was none
    int closed_unanswered = 0;  // connections closed without an answer, each tried again
};

// One valid request; a connection closed without an answer is tried again
// at once, as a client may.
Outcome timed_request(std::uint16_t port, bool two_writes) {
    Outcome outcome;
    // Taken before the first connect, so every retry and every 50 ms pause add to the measured
    // wait.
    const auto begin = Clock::now();
    for (;;) {
        // A failed connect is not retried: the error becomes the status and the request ends.
        auto connection = TcpStream::connect(SocketAddress::loopback_v4(port), std::chrono::seconds(60));
        if (!connection) {
            outcome.status = "connect failed: " + connection.error();
            break;
        }
        (void)connection->set_receive_timeout(std::chrono::seconds(60));
        bool sent = false;
        if (two_writes) {
            sent = connection->send_all(kFirstWrite).ok();
            // The pause falls between the two halves of the head, so the bridge holds a partial
            // head for 50 ms on each attempt.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sent = sent && connection->send_all(kSecondWrite).ok();
        } else {
            sent = connection->send_all(kFirstWrite + kSecondWrite).ok();
        }
        std::string answer;
        std::array<char, 1024> block;
        for (;;) {
            auto n = connection->receive(block);
            if (!n || *n == 0) break;
            answer.append(block.data(), *n);
        }
        // No bytes at all means the bridge closed the connection unanswered; the request starts
        // over with a new connection.
        if (answer.empty()) {
            ++outcome.closed_unanswered;
            if (outcome.closed_unanswered > 1000) {
                outcome.status = "closed without an answer 1000 times";
                break;
            }
            continue;
        }
        (void)sent;
        // The status line is the answer up to its first CRLF; without one, the whole answer
        // becomes the status.
        outcome.status = answer.substr(0, answer.find("\r\n"));
        break;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return outcome;
}

struct Figures {
    double median = 0;
    double worst = 0;
    int not_ok = 0;
    int closed_unanswered = 0;
    int within_goal = 0;
    int over_a_second = 0;
    int count = 0;
};

// Median and worst come from every wait, whatever its status, while within_goal needs both the
// exact status line "HTTP/1.1 200 OK" and a wait of at most 3 s.
Figures figures_of(const std::vector<Outcome>& outcomes) {
    Figures f;
    std::vector<double> waits;
    for (const auto& o : outcomes) {
        waits.push_back(o.seconds);
        if (o.status != "HTTP/1.1 200 OK") {
            ++f.not_ok;
            // Each outcome without 200 is printed as it is counted, so these lines appear above
            // the table.
            std::printf("    not 200: %s after %.3f s\n", o.status.c_str(), o.seconds);
        }
        f.closed_unanswered += o.closed_unanswered;
        if (o.status == "HTTP/1.1 200 OK" && o.seconds <= 3.0) ++f.within_goal;
        // Waits over a second are counted whatever their status.
        if (o.seconds > 1.0) ++f.over_a_second;
    }
    f.count = static_cast<int>(outcomes.size());
    // With no outcomes, every figure stays at zero.
    if (waits.empty()) return f;
    std::ranges::sort(waits);
    // With the default 40 waits, sorted, the median is the mean of waits[19] and waits[20]; with
    // 41 it would be waits[20].
    f.median = waits.size() % 2 ? waits[waits.size() / 2] : (waits[waits.size() / 2 - 1] + waits[waits.size() / 2]) / 2;
    f.worst = waits.back();
    return f;
}

struct Phase {
    std::vector<Outcome> whole;
    std::vector<Outcome> two_writes;
};

// Requests run one at a time, a whole-head one and then a two-write one, so each phase makes 2 ×
// requests requests and both kinds see the same conditions.
Phase run_phase(std::uint16_t port, int requests) {
    Phase phase;
    for (int i = 0; i < requests; ++i) {
        phase.whole.push_back(timed_request(port, false));
        phase.two_writes.push_back(timed_request(port, true));
    }
    return phase;
}

// This process's processor time: the bridge's thread and the one client.
double cpu_seconds() {
    // RUSAGE_SELF counts all threads of this process but not its child processes.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User time plus system time: 1 s and 0 s, with 250000 µs of each, give 1.5 s.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string load_text() {
    double load[3];
    // getloadavg can return fewer than three samples, or -1; the text is then unknown.
    if (::getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// The 200 column shows the requests that got 200 out of all requests, such as 40/40.
void print_row(const char* name, const Figures& f) {
    std::printf("  %-26s %9.4f %9.4f %6d/%-4d %8d %8d\n", name, f.median, f.worst, f.count - f.not_ok, f.count,
                f.over_a_second, f.closed_unanswered);
}

}  // namespace

int main(int argc, char** argv) {
    // When the first argument is the flood switch, this process is one of the flood's programs:
    // the arguments after the switch go to it and nothing else runs.
    if (argc > 1 && std::string_view(argv[1]) == tavrel::test::kConnectionFloodSwitch)
        return tavrel::test::run_connection_flood(argc - 2, argv + 2);
    int programs = 4, connections = 600, requests = 40;
    // Options come in name and value pairs; a last name with no value is ignored, and atoi turns a
    // value that is not a number into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--programs") programs = value;
        else if (name == "--connections") connections = value;
        else if (name == "--requests") requests = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    const std::uint16_t port = start_bridge();
    std::printf("load average at the start: %s (%u cores)\n", load_text().c_str(), std::thread::hardware_concurrency());

    // Processor seconds per wall second of the quiet phase: 0.3 s of processor time over 2 s of
    // requests gives 0.15.
    const double quiet_cpu_begin = cpu_seconds();
    const auto quiet_begin = Clock::now();
    const Phase quiet = run_phase(port, requests);
    const double quiet_cpu = (cpu_seconds() - quiet_cpu_begin) /
                             std::chrono::duration<double>(Clock::now() - quiet_begin).count();
    std::printf("load average after the requests without a flood: %s\n", load_text().c_str());

    Phase flooded;
    double flood_seconds = 0;
    double flood_cpu = 0;
    std::uint64_t replaced_during = 0;
    {
        // The flood lives only in this block, and its destructor runs before the summary below is
        // printed; it is given this program's own executable, whose main handles the flood switch
        // above.
        tavrel::test::ConnectionFlood flood("/proc/self/exe", port, programs, connections);
        if (!flood.started()) {
            std::fprintf(stderr, "the flood could not be started\n");
            return 1;
        }
        // The flood is on once the bridge has closed more connections than
        // it can hold, and the programs have replaced them.
        if (!flood.wait_replaced(std::uint64_t(programs) * std::uint64_t(connections), std::chrono::seconds(60)))
            std::printf("the flood replaced only %llu connections in its first 60 s\n",
                        static_cast<unsigned long long>(flood.replaced()));
        // Counted from here, so replaced_during holds only the replacements made while the flooded
        // requests ran, not those of the wait above.
        const auto replaced_before = flood.replaced();
        const auto begin = Clock::now();
        const double cpu_begin = cpu_seconds();
        flooded = run_phase(port, requests);
        flood_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // The same processor-per-second figure as in the quiet phase, taken over the flooded span.
        flood_cpu = (cpu_seconds() - cpu_begin) / flood_seconds;
        replaced_during = flood.replaced() - replaced_before;
        std::printf("load average at the end of the flood: %s\n", load_text().c_str());
    }

    // The rate is guarded against a zero span, which would divide by zero.
    std::printf("\nflood: %d programs x %d silent connections, %llu replaced in %.1f s (%.0f per second)\n",
                programs, connections, static_cast<unsigned long long>(replaced_during), flood_seconds,
                flood_seconds > 0 ? replaced_during / flood_seconds : 0.0);
    std::printf("%d valid status requests of each kind, one at a time\n", requests);
    std::printf("processor time of the bridge and its client per second: %.3f without the flood, %.3f with it\n\n",
                quiet_cpu, flood_cpu);
    std::printf("  %-26s %9s %9s %11s %8s %8s\n", "", "median s", "worst s", "200", "over 1 s", "closed*");
    // The figures of each kind and phase are kept apart, so the flood's effect on split heads is
    // not hidden by the whole ones.
    const Figures quiet_whole = figures_of(quiet.whole), flood_whole = figures_of(flooded.whole);
    const Figures quiet_split = figures_of(quiet.two_writes), flood_split = figures_of(flooded.two_writes);
    print_row("whole head, no flood", quiet_whole);
    print_row("whole head, flood", flood_whole);
    print_row("two writes, no flood", quiet_split);
    print_row("two writes, flood", flood_split);
    std::printf("  * connections closed without an answer (the client tried again)\n\n");
    // A zero baseline gives a ratio of 0 rather than a division by zero.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ratio flood / no flood, whole head:  median %.2f, worst %.2f\n",
                ratio(flood_whole.median, quiet_whole.median), ratio(flood_whole.worst, quiet_whole.worst));
    std::printf("ratio flood / no flood, two writes:  median %.2f, worst %.2f\n",
                ratio(flood_split.median, quiet_split.median), ratio(flood_split.worst, quiet_split.worst));
    // Met only when every request of both kinds under the flood got 200 within 3 s; with
    // --requests 0 both counts are zero and the goal reads as met.
    const bool met = flood_whole.within_goal == flood_whole.count && flood_split.within_goal == flood_split.count;
    std::printf("goal (under the flood every valid request 200 within 3 s): %s (%d of %d)\n", met ? "met" : "missed",
                flood_whole.within_goal + flood_split.within_goal, flood_whole.count + flood_split.count);
    std::printf("load average at the end: %s\n", load_text().c_str());
    // The exit status is 0 whether the goal was met or missed; only the printed line tells which.
    return 0;
}
