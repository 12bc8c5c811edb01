// tavrel-entry-probe SCENARIO [TEXT]
// Runs the program's real start (desktop log, crash hook, job) and then, in
// place of the application, one scenario that the entry tests watch from
// outside: a failed start, reports, panics on named and unnamed threads.

#include <QtGlobal>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktoplog/log.h"
#include "desktoplog/panic_hook.h"
#include "desktoplog/report.h"
#include "framework/message_output.h"
#include "main/desktop_main.h"
#include "platform/fail_fast.h"
#include "platform/job.h"
#include "platform/process.h"
#include "platform/thread.h"

using namespace tavrel;

namespace {
// The start time of the scenario "start-at", so that runs can share a second
// by design rather than by the luck of the scheduler.
platform::FileTime fixed_start_time = 0;
platform::FileTime fixed_clock() { return fixed_start_time; }
}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    const std::string text = argc > 2 ? argv[2] : "";

    if (scenario == "report-before-log") {
        report_start_failure(text);
        return 0;
    }
    if (scenario == "panic-before-log") {
        install_panic_sources();
        panic("too early");
    }

    if (scenario == "start-at") {
        fixed_start_time = std::stoull(text);
        prepare_desktop_process(fixed_clock);
        platform::exit_process(0);
    }
    prepare_desktop_process();

    if (scenario == "start") platform::exit_process(0);
    if (scenario == "in-job") platform::exit_process(platform::is_process_in_job() ? 0 : 3);
    if (scenario == "fail-start") fail_start(text);
    if (scenario == "report-twice") {
        report_start_failure(text + " 1");
        report_start_failure(text + " 2");
        platform::exit_process(0);
    }
    if (scenario == "panic-unnamed") {
        std::thread([&] { panic(text); }).join();
    }
    if (scenario == "panic-named") {
        std::thread([&] {
            platform::set_thread_name("host output");
            panic(text);
        }).join();
    }
    if (scenario == "throw-unnamed") {
        std::thread([] { throw 42; }).join();
    }
    if (scenario == "throw-text-main") throw std::runtime_error(text);
    if (scenario == "segv-main") ::raise(SIGSEGV);
    if (scenario == "abort-unnamed") std::thread([] { std::abort(); }).join();
    if (scenario == "raise-unnamed") std::thread([&] { ::raise(std::stoi(text)); }).join();
    if (scenario == "raise-named") {
        std::thread([&] {
            platform::set_thread_name("host output");
            ::raise(std::stoi(text));
        }).join();
    }
    // Busy until a signal sent from outside ends the process: most of the
    // time inside the allocator with its arena lock held (blocks past its
    // per-thread cache take the lock), or writing the log under its lock.
    if (scenario == "allocate-until-signalled" || scenario == "log-until-signalled") {
        // A process of one thread takes no allocator lock at all. The other
        // thread takes no signal, so the busy one is struck.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        std::printf("ready\n");
        std::fflush(stdout);
        if (scenario == "log-until-signalled") {
            const auto log = current_log();
            for (;;) log_line(*log, "shell", "busy");
        }
        std::vector<void*> held(64, nullptr);
        for (unsigned i = 0;; ++i) {
            void*& slot = held[(i * 7) % held.size()];
            std::free(slot);
            slot = std::malloc(2048 + (i * 4099) % 60000);
        }
    }
    if (scenario == "toolkit-messages") {
        // As the window back end does before the toolkit is first used.
        install_message_output();
        // Far more than a pipe holds.
        for (int i = 0; i < 2000; ++i) qWarning("toolkit message %d of 2000", i + 1);
        platform::exit_process(0);
    }
    if (scenario == "spawn-then-fail") {
        auto child = platform::spawn({.program = "sleep", .args = {"1000"}, .stdout_mode = platform::StdioMode::null_device});
        if (!child) return 4;
        std::printf("%lld\n", static_cast<long long>(child->pid()));
        std::fflush(stdout);
        fail_start(text);
    }
    if (scenario == "reports-at-once") {
        // Reports within the same second share the crash file's name; texts of
        // different lengths show any mix of two of them.
        std::vector<std::thread> reporters;
        for (int t = 0; t < 8; ++t)
            reporters.emplace_back([t, &text] {
                for (int round = 0; round < 100; ++round)
                    report_start_failure(text + " " + std::to_string(t) + " " + std::string(t * 40 + round % 40, 'r'));
            });
        for (auto& r : reporters) r.join();
        platform::exit_process(0);
    }
    if (scenario == "fail-start-under-other-box") {
        std::thread([] { report_start_failure("the first report"); }).detach();
        const char* box_log = std::getenv("TAVREL_TEST_BOX_LOG");
        const auto box_up = [box_log] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(box_log, ec);
            return !ec && size > 0;
        };
        while (box_log && !box_up()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fail_start(text);
    }
    if (scenario == "crash-under-own-box") {
        // A process that hangs instead of ending is reported by its own code.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(15));
            platform::exit_process(42);
        }).detach();
        std::thread reporter([&] { report_start_failure(text); });
        // The box is up once it has recorded itself.
        const char* box_log = std::getenv("TAVREL_TEST_BOX_LOG");
        const auto box_up = [box_log] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(box_log, ec);
            return !ec && size > 0;
        };
        for (int i = 0; i < 1000 && box_log && !box_up(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::pthread_kill(reporter.native_handle(), SIGSEGV);
        reporter.join();
    }
    std::fprintf(stderr, "probe: unknown scenario %s\n", scenario.c_str());
    return 99;
}
