// `tavrel-desktop --self-test=PATH` on installed layouts assembled here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "main/loopback_port.h"
#include "platform/child_output.h"
#include "self_test_run.h"
#include "support/sanitizer.h"
#include "window_watch.h"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

// The thirteen step names, in the order a full run reports them. Runs that stop early are compared
// against a prefix of this list.
const std::vector<std::string> kAllSteps = {
    "resources-packaged",
    "host-entry-present",
    "ui-dist-present",
    "private-node-runtime",
    "shell-contained-in-kill-on-close-job",
    "host-spawned",
    "host-healthy",
    "ui-served",
    "api-reachable-on-same-origin",
    "control-component-present",
    "control-runs-on-bundled-python",
    "engine-missing-is-a-notice-not-a-download",
    "host-sees-control-and-forbids-acquiring",
};

// Replaces every occurrence of each key. The search resumes after the inserted value, so a value
// that contains its own key is not expanded again. For example, "{root}" → "/r" turns "{root}/a
// {root}" into "/r/a /r".
std::string replace_all(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Puts each step name on a line of its own, so a mismatch shows as a readable line diff against
// joined().
std::string step_names(const nlohmann::json& report) {
    std::string names;
    for (const auto& step : report["steps"]) names += step["name"].get<std::string>() + "\n";
    return names;
}

// Every line ends with a newline, so an empty list gives "". The checks compare against "" to mean
// that nothing was found.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// What every run must leave behind: nothing running, no window, no box.
void expect_clean(const SelfTestOutcome& outcome) {
    // Both lists must be empty after every run.
    EXPECT_EQ(joined(outcome.left_running), "");
    EXPECT_EQ(joined(outcome.windows), "");
}

// Expected output of a full run. {root}, {pid} and {port} are filled in from the install and the
// App Host's recorded launch before a byte-for-byte comparison.
const char* const kFullRunReport = R"({
  "carrier": "qt",
  "error": "",
  "kind": "tavrel-desktop-self-test",
  "ok": true,
  "schemaVersion": 1,
  "steps": [
    {
      "detail": "{root}",
      "name": "resources-packaged",
      "ok": true
    },
    {
      "detail": "{root}/host/server/index.mjs",
      "name": "host-entry-present",
      "ok": true
    },
    {
      "detail": "{root}/host/dist",
      "name": "ui-dist-present",
      "ok": true
    },
    {
      "detail": "{root}/node/bin/node",
      "name": "private-node-runtime",
      "ok": true
    },
    {
      "detail": "IsProcessInJob",
      "name": "shell-contained-in-kill-on-close-job",
      "ok": true
    },
    {
      "detail": "pid {pid}",
      "name": "host-spawned",
      "ok": true
    },
    {
      "detail": "http://127.0.0.1:{port}/api/health answered 2xx",
      "name": "host-healthy",
      "ok": true
    },
    {
      "detail": "http://127.0.0.1:{port}/",
      "name": "ui-served",
      "ok": true
    },
    {
      "detail": "GET /api/health",
      "name": "api-reachable-on-same-origin",
      "ok": true
    },
    {
      "detail": "{root}/control",
      "name": "control-component-present",
      "ok": true
    },
    {
      "detail": "tavrel-control 0.2.19 on python 3.12 in {root}/control",
      "name": "control-runs-on-bundled-python",
      "ok": true
    },
    {
      "detail": "exit Some(5); notice=true; folder created=false",
      "name": "engine-missing-is-a-notice-not-a-download",
      "ok": true
    },
    {
      "detail": "HTTP/1.1 200 OK; acquisition.forbidden=true; control=true",
      "name": "host-sees-control-and-forbids-acquiring",
      "ok": true
    }
  ]
})";

// Parses NAME=value lines into a map. It splits at the first '=' so a value may contain more,
// skips lines without '=', lets a later duplicate overwrite an earlier one, and still reads a last
// line that has no newline. For example, "A=1\nB=x=y" gives A→1 and B→x=y.
std::map<std::string, std::string> env_lines(const std::string& text) {
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return env;
}

// The extra variables are a Python set-up and a server URL. The checks below expect the App Host
// to receive them, and expect the control program's runs to have the Python ones removed.
TEST(SelfTest, FullRunPassesThirteenStepsAndReportsThemWhole) {
    SelfTestInstall install;
    const auto report = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report.string()},
                                     {{"PYTHONHOME", "/nonexistent/home"},
                                      {"PYTHONPATH", "/nonexistent/path"},
                                      {"VIRTUAL_ENV", "/a/virtual/env"},
                                      {"TAVREL_SERVER_URL", "http://127.0.0.1:9/from-the-shell"}});
    EXPECT_EQ(outcome.exit, "exit code: 0");
    EXPECT_EQ(outcome.err, "");
    // The fixture App Host's recorded launch: its pid, its arguments, its working folder, its
    // standard streams and its environment.
    const auto launch = install.host_launch();
    ASSERT_TRUE(launch.has_value());
    const std::string root = install.root().string();
    // The port is read from the TAVREL_PORT given to the App Host, so the expected text follows
    // whatever free port the run chose.
    const std::string expected =
        replace_all(kFullRunReport, {{"{root}", root},
                                     {"{pid}", std::to_string(launch->at("pid").get<std::int64_t>())},
                                     {"{port}", launch->at("env").at("TAVREL_PORT").get<std::string>()}});
    EXPECT_EQ(read_file(report), expected);
    // Standard output carries the same report plus one trailing newline, which the file lacks.
    EXPECT_EQ(outcome.out, expected + "\n");
    expect_clean(outcome);

    // The App Host: its entry in its folder, the null device on every
    // stream, and only the self-test's variables on top of the shell's own.
    EXPECT_EQ(launch->at("argv"), nlohmann::json::array({root + "/host/server/index.mjs"}));
    EXPECT_EQ(launch->at("cwd"), root + "/host");
    EXPECT_EQ(launch->at("stdio"), nlohmann::json::array({"/dev/null", "/dev/null", "/dev/null"}));
    const auto& env = launch->at("env");
    const std::map<std::string, std::string> given = {
        {"TAVREL_DIST", root + "/host/dist"},  {"TAVREL_PACKAGED", "1"},
        {"TAVREL_REAL_ENGINE", "1"},           {"TAVREL_NO_ACQUIRE", "1"},
        {"TAVREL_CONTROL_DIR", root + "/control"},
        {"TAVREL_SERVER_URL", "http://127.0.0.1:9/from-the-shell"},
        {"PYTHONHOME", "/nonexistent/home"},   {"VIRTUAL_ENV", "/a/virtual/env"},
    };
    // A missing variable shows as "(absent)", so the failure message names what was lost.
    for (const auto& [name, value] : given) EXPECT_EQ(env.value(name, "(absent)"), value) << name;
    // None of these variables may reach the self-test's App Host.
    for (const char* name : {"NODE_ENV", "TAVREL_EXIT_WITH_PARENT", "TAVREL_BIND", "TAVREL_SHUTDOWN_TOKEN",
                             "TAVREL_UI_MODE", "TAVREL_APP_VERSION", "TAVREL_PORT_NOTICE", "TAVREL_SHELL_BRIDGE",
                             "TAVREL_SHELL_TOKEN"}) {
        EXPECT_FALSE(env.contains(name)) << name;
    }

    // The control program's two runs: the user's Python set-up taken away,
    // the version run without the virtual environment too.
    struct Run {
        const char* file;
        bool virtual_env;
    } runs[] = {{"python-env-version", false}, {"python-env-engine", true}};
    // Each run's environment is read from the file the fixture control program wrote under that
    // run's name. The version run must lack VIRTUAL_ENV and the engine run must keep it.
    for (const auto& run : runs) {
        SCOPED_TRACE(run.file);
        const auto python_env = env_lines(read_file(install.out() / run.file));
        ASSERT_FALSE(python_env.empty());
        EXPECT_FALSE(python_env.contains("PYTHONHOME"));
        EXPECT_FALSE(python_env.contains("PYTHONPATH"));
        EXPECT_EQ(python_env.contains("VIRTUAL_ENV"), run.virtual_env);
        // All three must be present and set to "1" in both runs.
        for (const char* name : {"PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE", "TAVREL_NO_ACQUIRE"}) {
            EXPECT_EQ(python_env.contains(name) ? python_env.at(name) : "(absent)", "1") << name;
        }
    }

    // Nothing in the desktop log but the two start lines, and nothing left
    // in the temporary folder: the components folder is gone again.
    std::string log;
    // Concatenates every file in the logs folder, then expects exactly two newline characters
    // across all of them.
    for (const auto& entry : fs::directory_iterator(install.data() / "logs")) log += read_file(entry.path());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_TRUE(fs::is_empty(install.temp()));
}

TEST(SelfTest, NoNodeRuntimeStopsAfterFourStepsWithTheLookupError) {
    // Without the Node runtime the fourth step fails and no later step is reported.
    SelfTestInstall install({.node = false});
    const auto report = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report.string()});
    const std::string root = install.root().string();
    // The lookup error lists both places searched. It is expected both as the top-level error and
    // as the failing step's detail.
    const std::string missing = "the bundled Node runtime is missing (looked for " + root + "/node/bin/node and " +
                                root + "/../../../toolchain/node/node-v24.12.0-linux-x64/bin/node)";
    const std::string expected = replace_all(R"({
  "carrier": "qt",
  "error": "{missing}",
  "kind": "tavrel-desktop-self-test",
  "ok": false,
  "schemaVersion": 1,
  "steps": [
    {
      "detail": "{root}",
      "name": "resources-packaged",
      "ok": true
    },
    {
      "detail": "{root}/host/server/index.mjs",
      "name": "host-entry-present",
      "ok": true
    },
    {
      "detail": "{root}/host/dist",
      "name": "ui-dist-present",
      "ok": true
    },
    {
      "detail": "{missing}",
      "name": "private-node-runtime",
      "ok": false
    }
  ]
})",
                                             {{"{missing}", missing}, {"{root}", root}});
    EXPECT_EQ(outcome.exit, "exit code: 1");
    EXPECT_EQ(read_file(report), expected);
    EXPECT_EQ(outcome.out, expected + "\n");
    EXPECT_EQ(outcome.err, "");
    // host_launch stays empty because nothing recorded a start.
    EXPECT_FALSE(install.host_launch().has_value()) << "no App Host is started";
    expect_clean(outcome);
}

TEST(SelfTest, AnAppHostThatCannotStartStopsTheRunAfterSixSteps) {
    // In this layout, spawning the App Host fails with EACCES (os error 13).
    SelfTestInstall install({.node_executable = false});
    const auto report_path = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report_path.string()});
    const auto report = nlohmann::json::parse(read_file(report_path));
    const std::string refused = "spawn failed: Permission denied (os error 13)";
    // Exactly the first six steps are reported. The sixth step's spawn error also becomes the
    // report's error.
    EXPECT_EQ(step_names(report), joined({kAllSteps.begin(), kAllSteps.begin() + 6}));
    // The version run could not start either; that step gives no reason.
    EXPECT_EQ(report["steps"][3]["ok"], false);
    EXPECT_EQ(report["steps"][3]["detail"], install.root().string() + "/node/bin/node");
    EXPECT_EQ(report["steps"][5]["ok"], false);
    EXPECT_EQ(report["steps"][5]["detail"], refused);
    EXPECT_EQ(report["error"], refused);
    EXPECT_EQ(outcome.exit, "exit code: 1");
    expect_clean(outcome);
}

TEST(SelfTest, AKilledSelfTestTakesItsAppHostAlong) {
    // With this host kind the health step is still waiting when the shell is killed, so the App
    // Host is alive at that moment.
    SelfTestInstall install({.host = HostKind::never_healthy});
    platform::ChildProcess shell = install.start({"--self-test=" + (install.out() / "report.json").string()});
    // The App Host is up and the health wait is under way.
    const bool host_started = eventually(std::chrono::seconds(60), [&] { return install.host_launch().has_value(); });
    (void)shell.kill();
    (void)shell.wait();
    // The assertion comes after the kill, so a failure never leaves the shell running. On failure,
    // any processes carrying the install's mark are ended and named.
    ASSERT_TRUE(host_started) << "the App Host did not start; " << joined(end_processes_marked(install.mark()));
    std::vector<std::string> left;
    // Gives the App Host up to 60 s to end after its shell died. left keeps the last list seen,
    // for the failure message.
    const bool ended = eventually(std::chrono::seconds(60), [&] {
        left = processes_marked(install.mark());
        return left.empty();
    });
    // Ends whatever still carries the mark, whether or not the wait succeeded, so nothing outlives
    // the test.
    end_processes_marked(install.mark());
    EXPECT_TRUE(ended) << "still running after the self-test was killed, and killed now:\n" << joined(left);
}

// A run whose report differs from the full run in a few named steps.
struct FailingRun {
    // Fields: failed lists the steps expected to fail; details gives exact detail texts for some
    // steps; absent drops steps from the expected list; env adds variables to the run.
    const char* name;
    SelfTestLayout layout;
    std::set<std::string> failed;
    std::map<std::string, std::string> details;  // {root} is the resource root
    std::set<std::string> absent{};
    std::vector<std::pair<std::string, std::string>> env{};
};

// Checks the following. The report lists kAllSteps minus the absent steps, in order. Each step is
// ok unless it is named in failed. Named details match after {root} is filled in. The error, ok
// and exit code follow from whether any step failed.
void expect_failing_run(const FailingRun& c) {
    SCOPED_TRACE(c.name);
    SelfTestInstall install(c.layout);
    const auto report_path = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report_path.string()}, c.env);
    const auto report = nlohmann::json::parse(read_file(report_path));
    // Standard output must equal the report file plus a newline.
    EXPECT_EQ(outcome.out, read_file(report_path) + "\n");
    std::vector<std::string> names;
    for (const auto& name : kAllSteps)
        if (!c.absent.contains(name)) names.push_back(name);
    EXPECT_EQ(step_names(report), joined(names));
    for (const auto& step : report["steps"]) {
        const std::string name = step["name"];
        EXPECT_EQ(step["ok"].get<bool>(), !c.failed.contains(name)) << name << ": " << step["detail"];
        if (auto detail = c.details.find(name); detail != c.details.end()) {
            EXPECT_EQ(step["detail"], replace_all(detail->second, {{"{root}", install.root().string()}})) << name;
        }
    }
    EXPECT_EQ(report["error"], c.failed.empty() ? "" : "one or more steps failed");
    EXPECT_EQ(report["ok"], c.failed.empty());
    EXPECT_EQ(outcome.exit, c.failed.empty() ? "exit code: 0" : "exit code: 1");
    expect_clean(outcome);
}

// A program that takes the App Host's port before the App Host listens fails
// the health step, which says so, rather than passing for the App Host.
TEST(SelfTest, AnotherProgramOnTheAppHostsPortFailsTheHealthStep) {
    // The test writes the listen file only after LoopbackPeer has taken the App Host's port and
    // answers health requests with 200.
    SelfTestInstall install({.host = HostKind::late_listen});
    const auto report_path = install.out() / "report.json";
    // Ended kills and reaps the shell on every way out of the test, including a failed ASSERT.
    struct Ended {
        platform::ChildProcess shell;
        ~Ended() {
            (void)shell.kill();
            (void)shell.wait();
        }
    } run{install.start({"--self-test=" + report_path.string()})};
    std::optional<nlohmann::json> launch;
    // The predicate assigns launch itself, so the recorded launch is kept once it appears.
    ASSERT_TRUE(eventually(std::chrono::seconds(60), [&] { return (launch = install.host_launch()).has_value(); }));
    const std::string port = (*launch)["env"].value("TAVREL_PORT", "");
    LoopbackPeer other([](const std::string&) { return http_answer("200 OK", "{\"ok\":true,\"uptimeSec\":1}"); },
                       static_cast<std::uint16_t>(std::stoi(port)));
    write_file(install.out() / "listen", "");
    // Waiting only after the listen file is written lets the App Host run into the occupied port.
    auto ended = run.shell.wait();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(ended->text(), "exit code: 1");
    const auto report = nlohmann::json::parse(read_file(report_path));
    // Index 6 is host-healthy, the seventh entry of kAllSteps.
    ASSERT_EQ(report["steps"][6]["name"], "host-healthy");
    EXPECT_EQ(report["steps"][6]["ok"], false);
    EXPECT_EQ(report["steps"][6]["detail"], "another program holds the App Host's port " + port);
}

// The health step as the App Host's own answers and silences make it: a
// listener that the App Host starts through a shell in a session of its own
// is the App Host's (its parent is then the keeper above the App Host); a
// listen that comes late and an answer dripped past the limit end with the
// whole exchange's bound, not with what came before the listen.
TEST(SelfTest, TheHealthStepNamesWhatTheProbesMet) {
    struct Case {
        const char* name;
        HostKind host;
        bool ok;
        // The detail must match the whole pattern, with {port} replaced first. The dots are
        // escaped so they match only themselves.
        const char* detail;  // a pattern; {port} stands for the port
    };
    const Case cases[] = {
        {"a listener in a session of its own", HostKind::daemon_listener, true,
         R"(http://127\.0\.0\.1:{port}/api/health answered 2xx)"},
        {"a late listen, then a dripped answer", HostKind::late_drip, false,
         R"(the Tavrel App Host did not become healthy at http://127\.0\.0\.1:{port}/api/health: )"
         R"(the answer took longer than \d+ ms)"},
    };
    // Both at once: the dripped answer takes the whole 45 s.
    std::vector<std::unique_ptr<SelfTestInstall>> installs;
    // Both installs run at once on their own threads, so the test takes about as long as the
    // slower, dripped case rather than the two added together.
    std::vector<std::future<SelfTestOutcome>> outcomes;
    for (const Case& c : cases) {
        // Each install sits behind a unique_ptr so its address stays fixed as the vector grows;
        // each thread keeps a raw pointer to it.
        installs.push_back(std::make_unique<SelfTestInstall>(SelfTestLayout{.host = c.host}));
        SelfTestInstall* install = installs.back().get();
        outcomes.push_back(std::async(std::launch::async, [install] {
            return install->run({"--self-test=" + (install->out() / "report.json").string()});
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // get waits for that case's run. Results are read back in case order.
        const auto outcome = outcomes[i].get();
        const auto report = nlohmann::json::parse(read_file(installs[i]->out() / "report.json"));
        const auto launch = installs[i]->host_launch();
        ASSERT_TRUE(launch) << "the App Host never started";
        const std::string port = (*launch)["env"].value("TAVREL_PORT", "");
        ASSERT_EQ(report["steps"][6]["name"], "host-healthy");
        EXPECT_EQ(report["steps"][6]["ok"], c.ok) << report["steps"][6]["detail"];
        const std::string detail = report["steps"][6]["detail"];
        // regex_match must cover the whole detail, and \d+ leaves the millisecond bound unpinned.
        EXPECT_TRUE(std::regex_match(detail, std::regex(replace_all(c.detail, {{"{port}", port}})))) << detail;
        expect_clean(outcome);
    }
}

TEST(SelfTest, FailingChecksAreRecordedAndTheRunGoesOn) {
    // Each layout fails only the named steps, and the run still reaches its report. In the "no
    // control component" case the two control-program steps are absent altogether. The last three
    // cases fail nothing and check that resources are found in those folders.
    const FailingRun cases[] = {
        {"an App Host that exits at once with code 1",
         {.host = HostKind::exits_at_once},
         {"host-healthy", "ui-served", "api-reachable-on-same-origin", "host-sees-control-and-forbids-acquiring"},
         {{"host-healthy", "the Tavrel App Host stopped before it became healthy: exit status exit code: 1"}}},
        {"no control component",
         {.control = ControlKind::none},
         {"control-component-present", "host-sees-control-and-forbids-acquiring"},
         {{"control-component-present", "no control component under {root}"},
          {"host-sees-control-and-forbids-acquiring", "HTTP/1.1 200 OK; acquisition.forbidden=true; control=false"}},
         {"control-runs-on-bundled-python", "engine-missing-is-a-notice-not-a-download"}},
        {"a control program that writes Python capitalised",
         {.control = ControlKind::capitalised_python},
         {"control-runs-on-bundled-python"},
         {{"control-runs-on-bundled-python", "tavrel-control 0.2.19 on Python 3.12 in {root}/control"}}},
        {"an engine request that creates the components folder",
         {.control = ControlKind::creates_folder},
         {"engine-missing-is-a-notice-not-a-download"},
         {{"engine-missing-is-a-notice-not-a-download", "exit Some(5); notice=true; folder created=true"}}},
        {"an App Host that reports the ban as a string",
         {.host = HostKind::forbidden_as_string},
         {"host-sees-control-and-forbids-acquiring"},
         {{"host-sees-control-and-forbids-acquiring", "HTTP/1.1 200 OK; acquisition.forbidden=false; control=true"}}},
        {"resources in Resources beside the executable's folder",
         {.executable_dir = "bin", .resource_dir = "Resources"}, {}, {{"resources-packaged", "{root}"}}},
        {"resources in lib/Tavrel", {.executable_dir = "bin", .resource_dir = "lib/Tavrel"}, {},
         {{"resources-packaged", "{root}"}}},
        {"resources in lib/tavrel-desktop", {.executable_dir = "bin", .resource_dir = "lib/tavrel-desktop"}, {},
         {{"resources-packaged", "{root}"}}},
    };
    for (const auto& c : cases) expect_failing_run(c);
}

// The version run of the runtime and of the control program, and the control
// status, are judged whole: exit code, where the text comes from, status line
// and body.
TEST(SelfTest, EachPartOfARunOrAnAnswerCounts) {
    // The env entries set TAVREL_TEST_ variables for the scripted control program or status
    // answer. A truncated JSON body must give forbidden=false and control=false.
    const FailingRun cases[] = {
        {"a Node runtime whose version run exits with code 1",
         {.node_version_fails = true},
         {"private-node-runtime"},
         {{"private-node-runtime", "{root}/node/bin/node"}}},
        {"a control program whose version names no folder",
         {.control = ControlKind::version_scripted},
         {"control-runs-on-bundled-python"},
         {{"control-runs-on-bundled-python", "tavrel-control 0.2.19 on python 3.12"}},
         {},
         {{"TAVREL_TEST_CONTROL_VERSION", "no-folder"}}},
        {"a control program that gives its version on standard error only",
         {.control = ControlKind::version_scripted},
         {"control-runs-on-bundled-python"},
         {{"control-runs-on-bundled-python", "tavrel-control 0.2.19 on python 3.12 in {root}/control"}},
         {},
         {{"TAVREL_TEST_CONTROL_VERSION", "stderr-only"}}},
        {"a control program whose right version run exits with code 1",
         {.control = ControlKind::version_scripted},
         {"control-runs-on-bundled-python"},
         {{"control-runs-on-bundled-python", "tavrel-control 0.2.19 on python 3.12 in {root}/control"}},
         {},
         {{"TAVREL_TEST_CONTROL_VERSION", "exit-1"}}},
        {"a control status answered 503 with a good body",
         {.host = HostKind::status_answer},
         {"host-sees-control-and-forbids-acquiring"},
         {{"host-sees-control-and-forbids-acquiring",
           "HTTP/1.1 503 Service Unavailable; acquisition.forbidden=true; control=true"}},
         {},
         {{"TAVREL_TEST_STATUS", "503 Service Unavailable"},
          {"TAVREL_TEST_STATUS_BODY", R"({"acquisition":{"forbidden":true},"control":{"python":"/x/python3"}})"}}},
        {"a control status whose body is not JSON",
         {.host = HostKind::status_answer},
         {"host-sees-control-and-forbids-acquiring"},
         {{"host-sees-control-and-forbids-acquiring", "HTTP/1.1 200 OK; acquisition.forbidden=false; control=false"}},
         {},
         {{"TAVREL_TEST_STATUS", "200 OK"},
          {"TAVREL_TEST_STATUS_BODY", R"({"acquisition":{"forbidden":true},"control":{"python":"/x/python3"})"}}},
    };
    for (const auto& c : cases) expect_failing_run(c);
}

// An App Host that sends its page and its control status one byte at a time:
// each exchange ends by its own deadline, and the run goes on to its report.
TEST(SelfTest, AnAppHostThatDripsItsAnswersFailsThoseStepsInTime) {
    // Only ui-served and the final status step may fail; every other step passes and all thirteen
    // are reported.
    SelfTestInstall install({.host = HostKind::drips});
    const auto report_path = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report_path.string()});
    const auto report = nlohmann::json::parse(read_file(report_path));
    EXPECT_EQ(step_names(report), joined(kAllSteps));
    const std::set<std::string> failed = {"ui-served", "host-sees-control-and-forbids-acquiring"};
    for (const auto& step : report["steps"])
        EXPECT_EQ(step["ok"].get<bool>(), !failed.contains(step["name"])) << step["name"] << ": " << step["detail"];
    // Index 12 is the thirteenth step. Its detail names the bound of 20800 ms.
    EXPECT_EQ(report["steps"][12]["detail"], "the answer took longer than 20800 ms");
    EXPECT_EQ(outcome.exit, "exit code: 1");
    expect_clean(outcome);
}

// No free loopback port: the run stops after five steps, with the port
// choice's error, and five passed steps make an ok report.
TEST(SelfTest, NoFreePortStopsAfterFiveSteps) {
    SelfTestInstall install;
    const auto report_path = install.out() / "report.json";
    std::vector<std::pair<std::string, std::string>> env{{"LD_PRELOAD", TAVREL_FAIL_LOOPBACK_BIND}};
    // The preload comes before a sanitizer's runtime in the list of loaded
    // libraries, which that runtime refuses unless told not to check.
    if (kSanitized) {
        const char* options = std::getenv("ASAN_OPTIONS");
        // Appends to any ASAN_OPTIONS already set rather than replacing them.
        env.emplace_back("ASAN_OPTIONS", std::string(options ? options : "") + ":verify_asan_link_order=0");
    }
    const auto outcome = install.run({"--self-test=" + report_path.string()}, env);
    // Checks that the report exists before parsing it, so a missing file fails with the exit
    // status and standard error in the message.
    ASSERT_TRUE(std::filesystem::is_regular_file(report_path))
        << "no report; " << outcome.exit << "; standard error: " << outcome.err;
    const auto report = nlohmann::json::parse(read_file(report_path));
    EXPECT_EQ(step_names(report), joined({kAllSteps.begin(), kAllSteps.begin() + 5}));
    for (const auto& step : report["steps"]) EXPECT_TRUE(step["ok"].get<bool>()) << step["name"] << ": " << step["detail"];
    EXPECT_EQ(report["error"], "bind: Address already in use (os error 98)");
    // ok stays true because all five reported steps passed, even though the top-level error is
    // set.
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(outcome.out, read_file(report_path) + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit, "exit code: 0");
    EXPECT_FALSE(install.host_launch().has_value()) << "no App Host is started";
    expect_clean(outcome);
}

// An empty path makes the write fail with ENOENT, and the message on standard error ends in that
// empty path. The report is still printed, and the exit code is 0 because all thirteen steps
// passed.
TEST(SelfTest, AnEmptyReportPathIsReportedAndTheReportStillPrinted) {
    SelfTestInstall install;
    const auto outcome = install.run({"--self-test="});
    EXPECT_EQ(outcome.err, "[tavrel] could not write the self-test report to : No such file or directory (os error 2)\n");
    const auto report = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(report["steps"].size(), 13u);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(outcome.exit, "exit code: 0");
    expect_clean(outcome);
}

TEST(SelfTest, TheFirstSwitchNamesTheReport) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // {chosen} is the test's own report path
        bool to_chosen_path;
    } cases[] = {
        {"a path, then the bare switch", {"--self-test={chosen}", "--self-test"}, true},
        {"the bare switch, then a path", {"--self-test", "--self-test={chosen}"}, false},
        {"other letters after the switch are not the switch", {"--self-testing", "--self-test={chosen}"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No Node runtime: the run stops early, which is enough here.
        SelfTestInstall install({.node = false});
        const auto chosen = install.out() / "chosen.json";
        const auto in_temp = install.temp() / "tavrel-desktop-self-test.json";
        std::vector<std::string> args;
        // Fills in the test's own report path wherever the case names {chosen}.
        for (const auto& arg : c.args) args.push_back(replace_all(arg, {{"{chosen}", chosen.string()}}));
        const auto outcome = install.run(args);
        EXPECT_EQ(outcome.exit, "exit code: 1");
        EXPECT_EQ(fs::exists(chosen), c.to_chosen_path);
        EXPECT_EQ(fs::exists(in_temp), !c.to_chosen_path);
        // Whichever file was written must equal standard output without its trailing newline.
        EXPECT_EQ(read_file(c.to_chosen_path ? chosen : in_temp) + "\n", outcome.out);
        expect_clean(outcome);
    }
}

// The executable sits in bin and its resources in a folder it does not search. Step one fails and
// names the development root, which the build gives as TAVREL_TEST_SOURCE_ROOT.
TEST(SelfTest, AnExecutableOutsideAnyPackagedLayoutUsesTheDevelopmentRoot) {
    // The resources lie where the executable does not look for them.
    SelfTestInstall install({.executable_dir = "bin", .resource_dir = "elsewhere"});
    const auto report_path = install.out() / "report.json";
    const auto outcome = install.run({"--self-test=" + report_path.string()});
    const auto report = nlohmann::json::parse(read_file(report_path));
    const std::string development = TAVREL_TEST_SOURCE_ROOT;
    ASSERT_GE(report["steps"].size(), 4u);
    EXPECT_EQ(report["steps"][0]["detail"], "not a packaged layout; using development root " + development);
    EXPECT_EQ(report["steps"][0]["ok"], false);
    // The source tree holds the App Host entry itself.
    EXPECT_EQ(report["steps"][1]["detail"], development + "/host/server/index.mjs");
    EXPECT_EQ(report["steps"][1]["ok"], true);
    EXPECT_EQ(report["steps"][3]["name"], "private-node-runtime");
    // Step four may pass or fail depending on whether the development tree holds a Node runtime.
    // When it fails, the run stops there and that step's detail becomes the error.
    if (report["steps"][3]["ok"] == false) {
        EXPECT_EQ(report["steps"].size(), 4u);
        EXPECT_EQ(report["error"], report["steps"][3]["detail"]);
    }
    // The exit code is 1 either way, because step one failed.
    EXPECT_EQ(outcome.exit, "exit code: 1");
    expect_clean(outcome);
}

// A copy already running on the same executable and data folder must neither take over the
// self-test nor be ended by it.
TEST(SelfTest, RunsBesideARunningCopyWithoutHandingOver) {
    SelfTestInstall install;
    // The running copy: the same executable and data folder, with a window.
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    // Writes a free loopback port into shell-prefs.json in the data folder the running copy is
    // given.
    write_file(install.data() / "shell-prefs.json", "{\"port\": " + std::to_string(port.value()) + "}\n");
    const auto running_out = install.out() / "running";
    fs::create_directories(running_out);
    platform::Command command;
    command.program = install.executable();
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::null_device;
    command.set_env("TAVREL_DESKTOP_DATA_DIR", install.data().string());
    command.set_env("TAVREL_FIXTURE_OUT", running_out.string());
    command.set_env("TAVREL_NO_DIALOG", "1");
    // The same watch that finds no window in the self-test's runs sees this one.
    WindowWatch watch;
    auto running = platform::spawn(command);
    ASSERT_TRUE(running.ok()) << running.error();
    const std::string pid = std::to_string(running->pid());
    // Polls for up to 90 s with xdotool for a visible window named exactly "Tavrel" that belongs
    // to the copy's pid. Each search is bounded to 10 s and counts as found when it prints
    // anything.
    const bool window = eventually(std::chrono::seconds(90), [&] {
        platform::Command search;
        search.program = "xdotool";
        search.args = {"search", "--onlyvisible", "--pid", pid, "--name", "^Tavrel$"};
        search.stdin_mode = platform::StdioMode::null_device;
        search.stdout_mode = platform::StdioMode::pipe;
        search.stderr_mode = platform::StdioMode::null_device;
        auto child = platform::spawn(search);
        // If xdotool cannot be spawned, that attempt counts as no window found.
        if (!child.ok()) return false;
        auto found = platform::collect_child_output(child.value(), {4096, std::chrono::seconds(10)});
        return found.ok() && !found->out.empty();
    });

    // Without a window the self-test part is skipped, and the final ASSERT fails after the copy is
    // stopped.
    if (window) {
        EXPECT_NE(joined(watch.windows_made()), "");
        const auto report_path = install.out() / "report.json";
        const auto outcome = install.run({"--self-test=" + report_path.string()});
        const auto report = nlohmann::json::parse(read_file(report_path));
        EXPECT_EQ(step_names(report), joined(kAllSteps));
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(outcome.exit, "exit code: 0");
        // Only left_running is checked, not windows, because the running copy's window exists
        // throughout.
        EXPECT_EQ(joined(outcome.left_running), "");
        // An ok result holding no value means the copy is still running.
        auto still = running->try_wait();
        EXPECT_TRUE(still.ok() && !still.value().has_value()) << "the running copy ended";
    }
    (void)running->kill();
    (void)running->wait();
    ASSERT_TRUE(window) << "the running copy never showed its window";
}

}  // namespace
}  // namespace tavrel::test
