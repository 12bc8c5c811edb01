#pragma once
// The real shell's self-test run from an installed layout that the test
// assembles in a temp folder: the executable, host/, node/bin/node and
// control/, each chosen per case.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../mainroad/helpers.h"

namespace tavrel::test {

// status_answer: the control status as TAVREL_TEST_STATUS and
// TAVREL_TEST_STATUS_BODY say; drips: the page and the control status sent
// one byte at a time; late_listen: listens only some time after its start;
// daemon_listener: leaves listening to a program it starts in a session of
// its own through a shell; late_drip: listens a second late, then drips its
// health answer.
enum class HostKind {
    reference,
    exits_at_once,
    forbidden_as_string,
    never_healthy,
    status_answer,
    drips,
    late_listen,
    daemon_listener,
    late_drip,
};
// version_scripted: the version run goes wrong as TAVREL_TEST_CONTROL_VERSION says.
enum class ControlKind { none, reference, capitalised_python, creates_folder, version_scripted };

struct SelfTestLayout {
    HostKind host = HostKind::reference;
    ControlKind control = ControlKind::reference;
    bool node = true;
    bool node_executable = true;  // false: node/bin/node is a plain text file
    bool node_version_fails = false;  // node/bin/node exits with 1 for "--version" and runs Node otherwise
    // Under the install folder: where the executable goes, and where host/,
    // node/ and control/ go.
    std::string executable_dir = "";
    std::string resource_dir = "";
};

struct SelfTestOutcome {
    std::string exit;  // "exit code: N", "signal: N" or what went wrong
    std::string out;
    std::string err;
    std::vector<std::string> windows;  // made on the display during the run
    std::vector<std::string> left_running;
};

class SelfTestInstall {
public:
    explicit SelfTestInstall(const SelfTestLayout& layout = {});
    // Ends whatever of the run still runs, so that a failing test leaves
    // nothing behind.
    ~SelfTestInstall();
    SelfTestInstall(const SelfTestInstall&) = delete;
    SelfTestInstall& operator=(const SelfTestInstall&) = delete;

    // Runs `tavrel-desktop` with these arguments to its end, watching the
    // display and looking for processes it left behind.
    SelfTestOutcome run(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {});

    // Starts the self-test without waiting for it.
    platform::ChildProcess start(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

    std::filesystem::path install() const { return dir_.path() / "installed"; }
    std::filesystem::path root() const {
        return layout_.resource_dir.empty() ? install() : install() / layout_.resource_dir;
    }
    std::filesystem::path executable() const { return install() / layout_.executable_dir / "tavrel-desktop"; }
    std::filesystem::path out() const { return dir_.path() / "out"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    // The shell's TMPDIR: private to this install.
    std::filesystem::path temp() const { return dir_.path() / "tmp"; }
    std::string mark() const { return mark_; }

    // What the App Host recorded at its start, if it got that far.
    std::optional<nlohmann::json> host_launch() const;

private:
    SelfTestLayout layout_;
    TempDir dir_;
    std::string mark_;
};

// Processes whose environment carries the mark.
std::vector<std::string> processes_marked(const std::string& mark);
// Kills them; those it found.
std::vector<std::string> end_processes_marked(const std::string& mark);

}  // namespace tavrel::test
