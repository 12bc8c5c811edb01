// Stands in for a window back end that loads but is none: it has no entry
// point. While it loads it holds the shell until the App Host's Node has
// started (noted in the run's output folder), so that a test sees for sure
// what the shell started before its back end; and for as long as the file
// "hold" is in that folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

__attribute__((constructor)) void hold_until_node_started() {
    const char* out = std::getenv("TAVREL_FIXTURE_OUT");
    if (out == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::filesystem::path folder(out);
    while ((!std::filesystem::exists(folder / "node-starts") || std::filesystem::exists(folder / "hold")) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
