/*
 * Turns the recorded steps into a JSON report, writes it to the report file and to standard
 * output, and maps the outcome to the exit code. The report's ok field and the exit code both come
 * from the same all-passed test.
 */
#include <nlohmann/json.hpp>

#include "main/self_test.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/std_stream.h"
#include "platform/utf8.h"

namespace tavrel {

namespace {

// The word naming the desktop framework the shell is built on.
constexpr std::string_view kCarrier = "qt";

// An empty step list counts as a failure, so a run that recorded no check reports ok false and
// exits with 1.
bool all_passed(const std::vector<SelfTestStep>& steps) {
    if (steps.empty()) return false;
    for (const auto& step : steps)
        if (!step.ok) return false;
    return true;
}

}  // namespace

std::string self_test_report_text(const std::vector<SelfTestStep>& steps, std::string_view error) {
    // nlohmann::json keeps object keys sorted.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& step : steps) {
        list.push_back({{"detail", step.detail}, {"name", step.name}, {"ok", step.ok}});
    }
    // The dump uses two-blank indents and no ASCII escaping, so non-ASCII names and details stay
    // as UTF-8 in the text.
    const nlohmann::json report = {
        {"carrier", kCarrier},  {"error", error},         {"kind", "tavrel-desktop-self-test"},
        {"ok", all_passed(steps)}, {"schemaVersion", 1}, {"steps", std::move(list)},
    };
    // Details hold display text already; a stray invalid byte becomes U+FFFD
    // instead of ending the report.
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

int write_self_test_report(const std::string& report_path, const std::vector<SelfTestStep>& steps,
                           std::string_view error) {
    const std::string text = self_test_report_text(steps, error);
    // A failed write changes neither the printed text nor the exit code; only the steps decide
    // those.
    if (auto written = platform::write_own_file(platform::path_from_utf8(report_path), text); !written.ok()) {
        (void)platform::write_std_stream_now(platform::StdStream::error,
                                             "[tavrel] could not write the self-test report to " +
                                                 platform::utf8_lossy(report_path) + ": " + written.error() + "\n");
    }
    (void)platform::write_std_stream(platform::StdStream::output, text + "\n");
    return all_passed(steps) ? 0 : 1;
}

}  // namespace tavrel
