// How soon the orderly stop notices that the App Host has ended: the time
// from the App Host's own exit mark to the return of shutdown_host, against
// the 100 ms poll interval. Prints one line per round and the median.
//   host_stop_bench NODE APPHOST_SCRIPT OUT_DIR ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main/health_wait.h"
#include "main/host_records.h"
#include "main/host_stop.h"
#include "main/loopback_port.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrel;
    if (argc != 5) return 2;
    const std::string out = argv[3];
    const int rounds = std::stoi(argv[4]);
    std::vector<double> lags;
    for (int round = 0; round < rounds; ++round) {
        auto port = pick_loopback_port();
        if (!port.ok()) return 1;
        platform::Command command;
        command.program = argv[1];
        command.args = {argv[2]};
        command.set_env("TAVREL_PORT", std::to_string(port.value()));
        command.set_env("TAVREL_BENCH_OUT", out);
        auto child = platform::spawn(command);
        if (!child.ok()) return 1;
        HostProcess process;
        HostPort host_port;
        ShutdownToken token;
        process.child.emplace(std::move(child.value()));
        host_port.port = port.value();
        token.token = std::string(64, 'a');
        auto healthy = wait_for_host_health(port.value(), std::chrono::seconds(20), [] {
            return Result<std::optional<platform::ExitStatus>>(std::nullopt);
        });
        if (!healthy.ok()) return 1;
        shutdown_host(process, host_port, token);
        const double returned = now_ms();
        std::ifstream mark(out + "/exit");
        double exited = 0;
        mark >> exited;
        lags.push_back(returned - exited);
        std::printf("round %d: noticed %.1f ms after the App Host's exit\n", round + 1, returned - exited);
    }
    std::sort(lags.begin(), lags.end());
    const double median = lags[lags.size() / 2];
    std::printf("stop: median %.1f ms after exit = %.2f of the 100 ms poll interval\n", median, median / 100.0);
    return 0;
}
