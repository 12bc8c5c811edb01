/*
 * Tests the update flow end to end against a FakeBridgeApp whose script fields choose what each
 * fake call returns and record what it was asked: endpoint lists, installs, snapshots of the
 * record and requested exit codes. build_updater is checked for how it treats the endpoint
 * override variable, and check_app_update for the object it answers with. install_app_update is
 * checked for its state changes, its refusals, the installer it writes and starts, and its
 * fallback to the updater's own install. Each install runs synchronously inside InstallRun, which
 * sets up the record the way the bridge does and sends temporary files into a fresh folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes.h"
#include "support/eventually.h"
#include "updater/app_update.h"

namespace tavrel {
namespace {

using test::FakeBridgeApp;
using test::ScopedEnv;
using test::TempFolder;

// Binary mode and the whole buffer, so the installer file can be compared byte for byte with the
// payload.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using test::eventually;

// Copied under the lock, so a check never reads the record while the task may still write it.
UpdateState state_of(const UpdateStateHandle& state) {
    std::lock_guard guard(state->lock);
    return state->record;
}

// The install task as the bridge starts it: state "downloading", then the task.
struct InstallRun {
    std::shared_ptr<FakeBridgeApp> app = std::make_shared<FakeBridgeApp>();
    UpdateStateHandle state = make_update_state();
    TempFolder temp;
    // Declared after temp because members are built in declaration order and this needs temp's
    // path. It points the install's temporary folder at temp, which is where folder() below looks.
    ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    // Unset, so the updater keeps its configured endpoints whatever the test environment holds.
    ScopedEnv endpoint{kUpdateEndpointVariable, std::nullopt};
    bool restarted = false;

    // Hands the fake the shared record; the seen_after_chunk and seen_after_end snapshots checked
    // below are taken from it.
    InstallRun() { app->script.watch = state; }
    void run() {
        {
            std::lock_guard guard(state->lock);
            state->record = UpdateState{};
            state->record.state = "downloading";
        }
        // restart() must not return, so the fake throws RestartRequested instead; the run ends
        // here and only the flag remembers it.
        try {
            install_app_update(app, state);
        } catch (const FakeBridgeApp::RestartRequested&) {
            restarted = true;
        }
    }
    UpdateState result() const { return state_of(state); }
    // The per-version folder the install writes its installer into.
    std::filesystem::path folder(const std::string& version) const {
        return temp.path() / ("tavrel-app-update-" + version);
    }
};

TEST(BuildUpdater, EndpointOverrideFollowsThePrefixRule) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool replaces;      // the endpoint list is replaced with the value
        bool refused_http;  // the fake refuses it as an insecure transport would be
        std::string error;  // empty: the updater is built
    };
    const Case cases[] = {
        {"unset", std::nullopt, false, false, ""},
        {"empty", "", false, false, ""},
        {"ftp", "ftp://updates.example/latest.json", false, false, ""},
        {"capital HTTPS", "HTTPS://updates.example/latest.json", false, false, ""},
        {"http of another host", "http://updates.example:80/latest.json", false, false, ""},
        {"loopback without port", "http://127.0.0.1/x", false, false, ""},
        {"http localhost without colon", "http://localhost/x", false, false, ""},
        {"not unicode", "https://\xff", false, false, ""},
        {"https alone", "https://", false, false, "bad update endpoint: "},
        {"https feed", "https://updates.example/latest.json", true, false, ""},
        {"loopback http refused by the updater", "http://127.0.0.1:8123/latest.json", true, true,
         "insecure transport is not allowed"},
        {"localhost http refused by the updater", "http://localhost:8123/latest.json", true, true,
         "insecure transport is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv endpoint(kUpdateEndpointVariable, c.value);
        FakeBridgeApp app;
        if (c.refused_http) app.script.endpoints_refusal = "insecure transport is not allowed";
        auto updater = build_updater(app);
        if (c.error.empty()) {
            EXPECT_TRUE(updater.ok()) << updater.error();
        } else {
            ASSERT_FALSE(updater.ok());
            // A text ending in ": " is only a prefix; the parser's own reason follows and is not
            // pinned down.
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(updater.error().starts_with(c.error)) << updater.error();
                EXPECT_GT(updater.error().size(), c.error.size()) << "the parser's reason follows";
            } else {
                EXPECT_EQ(updater.error(), c.error);
            }
        }
        // A replacement calls set_endpoints exactly once, with the single override value as the
        // whole list.
        if (c.replaces) {
            ASSERT_EQ(app.script.endpoint_lists.size(), 1u);
            EXPECT_EQ(app.script.endpoint_lists[0], std::vector<std::string>{*c.value});
        } else {
            EXPECT_TRUE(app.script.endpoint_lists.empty());
        }
    }
}

// Failures from the builder and from build() reach the caller word for word.
TEST(BuildUpdater, BuilderAndBuildFailuresGiveTheirText) {
    ScopedEnv endpoint(kUpdateEndpointVariable, std::nullopt);
    FakeBridgeApp no_plugin;
    no_plugin.script.builder_error = "application updates are not part of this build";
    EXPECT_EQ(build_updater(no_plugin).error(), "application updates are not part of this build");
    FakeBridgeApp bad_key;
    bad_key.script.build_error = "the update key cannot be read";
    EXPECT_EQ(build_updater(bad_key).error(), "the update key cannot be read");
}

// "current" is the fake's package version. With nothing newer, the object holds only "available"
// and "current". The keys come out in byte order, and missing notes appear as null rather than
// being left out.
TEST(CheckAppUpdate, AnswersWithTheCheckObject) {
    ScopedEnv endpoint(kUpdateEndpointVariable, std::nullopt);
    FakeBridgeApp none;
    EXPECT_EQ(check_app_update(none)->dump(), R"({"available":false,"current":"0.2.19"})");

    FakeBridgeApp newer;
    newer.script.check_result = std::optional(test::release("1.2.3"));
    EXPECT_EQ(check_app_update(newer)->dump(),
              R"({"available":true,"current":"0.2.19","notes":"Fixes","version":"1.2.3"})");
    auto without_notes = test::release("1.2.3");
    without_notes.notes.reset();
    newer.script.check_result = std::optional(without_notes);
    EXPECT_EQ(check_app_update(newer)->dump(),
              R"({"available":true,"current":"0.2.19","notes":null,"version":"1.2.3"})");

    FakeBridgeApp failing;
    failing.script.check_result = make_error("the release feed answered 500");
    EXPECT_EQ(check_app_update(failing).error(), "the release feed answered 500");

    // A bad override fails the check before the release feed is asked.
    ScopedEnv bad(kUpdateEndpointVariable, "https://");
    EXPECT_TRUE(check_app_update(none).error().starts_with("bad update endpoint: "));
}

// Each failure before the download leaves state "error" with no version, zero counts and no exit
// requested. "nothing newer" needs no arrangement, since the fake's default check finds no
// release.
TEST(InstallAppUpdate, FailuresBeforeTheDownloadEndInError) {
    struct Case {
        const char* name;
        std::function<void(InstallRun&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no updater plug-in", [](InstallRun& r) { r.app->script.builder_error = "no updater"; }, "no updater"},
        {"bad override", [](InstallRun& r) { ::setenv(kUpdateEndpointVariable, "https://", 1); },
         "bad update endpoint: "},
        {"check fails", [](InstallRun& r) { r.app->script.check_result = make_error("feed 500"); }, "feed 500"},
        {"nothing newer", [](InstallRun&) {}, kNoNewerVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRun run;
        c.arrange(run);
        run.run();
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->starts_with(c.error)) << *result.error;
        EXPECT_FALSE(result.version);
        EXPECT_EQ(result.downloaded, 0u);
        EXPECT_EQ(result.total, 0u);
        EXPECT_TRUE(run.app->exit_codes.empty());
    }
}

// Versions with path parts, too few parts, trailing space, a backslash, an empty pre-release
// identifier, or nothing at all are refused before anything is downloaded or written. A chunk is
// scripted so that a download, had it run, would show in the count.
TEST(InstallAppUpdate, VersionThatIsNoSemanticVersionWritesNothing) {
    for (const std::string version : {"../../evil", "1.2.3/../../x", "..", "1.2", "1.2.3 ", "1.2.3\\x", "",
                                      "1.2.3-rc..1", "/tmp/x"}) {
        SCOPED_TRACE(version);
        InstallRun run;
        run.app->script.check_result = std::optional(test::release(version));
        run.app->script.chunks = {10};
        run.run();
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->find("is not a semantic version"), std::string::npos) << *result.error;
        EXPECT_TRUE(std::filesystem::is_empty(run.temp.path()));
        EXPECT_EQ(result.downloaded, 0u) << "nothing is downloaded";
        EXPECT_EQ(run.app->script.installs, 0);
    }
}

// With Content-Length 150 and chunks of 100 and 50, the first snapshot shows 100 of 150 with the
// version set and the second shows 150. The end moves the state to "installing", and the fake's
// signature failure then ends in "error" with version and counts kept and nothing written.
TEST(InstallAppUpdate, DownloadCountsBytesAndFailuresKeepTheVersion) {
    {
        SCOPED_TRACE("with Content-Length, then a verification failure");
        InstallRun run;
        run.app->script.check_result = std::optional(test::release("1.2.3"));
        run.app->script.chunks = {100, 50};
        run.app->script.content_length = 150;
        run.app->script.verify_error = "the signature does not match";
        run.run();
        const auto& seen = run.app->script.seen_after_chunk;
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].state, "downloading");
        EXPECT_EQ(seen[0].downloaded, 100u);
        EXPECT_EQ(seen[0].total, 150u);
        EXPECT_EQ(seen[0].version, "1.2.3");
        EXPECT_EQ(seen[1].downloaded, 150u);
        ASSERT_TRUE(run.app->script.seen_after_end);
        EXPECT_EQ(run.app->script.seen_after_end->state, "installing");
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        EXPECT_EQ(result.error, "the signature does not match");
        EXPECT_EQ(result.version, "1.2.3");
        EXPECT_EQ(result.downloaded, 150u);
        EXPECT_TRUE(std::filesystem::is_empty(run.temp.path()));
    }
    {
        // Without Content-Length the total stays 0 while downloaded reaches 7 + 8 = 15. The error
        // comes before the stream ends, so the end callback never runs.
        SCOPED_TRACE("without Content-Length, cut short");
        InstallRun run;
        run.app->script.check_result = std::optional(test::release("1.2.3"));
        run.app->script.chunks = {7, 8};
        run.app->script.download_error = "the download ended early";
        run.run();
        ASSERT_EQ(run.app->script.seen_after_chunk.size(), 2u);
        EXPECT_EQ(run.app->script.seen_after_chunk[1].downloaded, 15u);
        EXPECT_EQ(run.app->script.seen_after_chunk[1].total, 0u);
        EXPECT_FALSE(run.app->script.seen_after_end);
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        EXPECT_EQ(result.error, "the download ended early");
        EXPECT_EQ(result.version, "1.2.3");
        EXPECT_EQ(result.total, 0u);
    }
}

// An installer that writes its arguments, one per line, to a file beside it.
std::string recording_installer(const std::filesystem::path& out) {
    // Written to a ".tmp" name and then moved, so the recorded file appears only once it is
    // complete and the polling test never reads half of it.
    return "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + out.string() + ".tmp'\nmv '" + out.string() +
           ".tmp' '" + out.string() + "'\n";
}

TEST(InstallAppUpdate, WritesAndStartsTheInstallerThenExits) {
    InstallRun run;
    const auto recorded = run.temp.path() / "args.txt";
    // A pre-release with build metadata counts as a semantic version and names the folder as it
    // stands.
    run.app->script.check_result = std::optional(test::release("1.2.3-rc.1+build.5"));
    run.app->script.payload = recording_installer(recorded);
    // One chunk of the payload's full size.
    run.app->script.chunks = {run.app->script.payload.size()};
    // An existing folder of the user's own is used, an existing installer replaced.
    const auto folder = run.folder("1.2.3-rc.1+build.5");
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(folder / "installer") << "old";
    run.run();

    const auto result = run.result();
    EXPECT_EQ(result.state, "done");
    EXPECT_FALSE(result.error);
    // A successful start outside the app asks for exit code 0 and uses neither a restart nor the
    // updater's own install.
    EXPECT_EQ(run.app->exit_codes, std::vector<int>{0});
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(run.app->script.installs, 0);
    EXPECT_EQ(read_text(folder / "installer"), run.app->script.payload);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "installer").c_str(), &info), 0);
    // The written installer has mode 0755, whatever mode the replaced file had.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The installer runs apart from the task, so its arguments are awaited for up to 20 seconds
    // instead of being read at once.
    ASSERT_TRUE(eventually(std::chrono::seconds(20), [&] { return std::filesystem::exists(recorded); }));
    EXPECT_EQ(read_text(recorded), "/P\n/R\n/UPDATE\n");
}

TEST(InstallAppUpdate, NewFolderIsTheUsersAlone) {
    InstallRun run;
    run.app->script.check_result = std::optional(test::release("2.0.0"));
    run.app->script.payload = recording_installer(run.temp.path() / "args.txt");
    // With the umask at 0, a 0700 folder proves the task chose that mode itself rather than
    // inheriting it from the mask.
    const mode_t old_mask = ::umask(0);
    run.run();
    ::umask(old_mask);
    EXPECT_EQ(run.result().state, "done");
    struct stat info {};
    // lstat, so a link in the folder's place would be seen as a link rather than followed.
    ASSERT_EQ(::lstat(run.folder("2.0.0").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// Group write already refuses a folder, while 0755 above is accepted. A link to a folder the user
// owns, or a plain file, is refused as not a folder. In every case nothing is written, not even
// through the link, and neither the updater's install nor an exit is tried.
TEST(InstallAppUpdate, FolderOthersCouldChangeIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& temp)> arrange;
        const char* why;
    };
    const Case cases[] = {
        {"group-writable",
         [](const auto& folder, const auto&) {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0775);
         },
         "other users can write to the folder"},
        {"world-writable",
         [](const auto& folder, const auto&) {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 01777);
         },
         "other users can write to the folder"},
        {"a link to a folder of ours",
         [](const auto& folder, const auto& temp) {
             std::filesystem::create_directory(temp / "elsewhere");
             std::filesystem::create_directory_symlink(temp / "elsewhere", folder);
         },
         "is not a folder"},
        {"a file", [](const auto& folder, const auto&) { std::ofstream(folder) << "x"; }, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRun run;
        run.app->script.check_result = std::optional(test::release("1.2.3"));
        c.arrange(run.folder("1.2.3"), run.temp.path());
        run.run();
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->find(c.why), std::string::npos) << *result.error;
        EXPECT_EQ(run.app->script.installs, 0) << "nor is the updater's own install used";
        EXPECT_TRUE(run.app->exit_codes.empty());
        EXPECT_FALSE(std::filesystem::exists(run.temp.path() / "elsewhere" / "installer"));
        // For the file case there is no folder to check. For the link, is_directory and is_empty
        // look through to its target.
        if (std::filesystem::is_directory(run.folder("1.2.3"))) {
            EXPECT_TRUE(std::filesystem::is_empty(run.folder("1.2.3")));
        }
    }
}

TEST(InstallAppUpdate, FolderOfAnotherUserIsRefused) {
    // Changing a folder's owner to another user needs root, so other runs skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    InstallRun run;
    run.app->script.check_result = std::optional(test::release("1.2.3"));
    const auto folder = run.folder("1.2.3");
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    run.run();
    const auto result = run.result();
    EXPECT_EQ(result.state, "error");
    EXPECT_NE(result.error->find("belongs to another user"), std::string::npos) << *result.error;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(InstallAppUpdate, ShellStartFailingFallsBackToTheUpdatersInstall) {
    // The text of the task's own failed start as it joins it with the updater's text; "not a
    // program" as payload makes that start fail.
    const std::string own = "could not start the installer outside the app: Exec format error (os error 8)";
    {
        SCOPED_TRACE("the updater's install succeeds: restart");
        InstallRun run;
        run.app->script.check_result = std::optional(test::release("1.2.3"));
        run.app->script.payload = "not a program";
        run.run();
        EXPECT_EQ(run.result().state, "done");
        EXPECT_EQ(run.app->script.installs, 1);
        // When the updater's own install succeeds, the app is restarted, not exited.
        EXPECT_TRUE(run.restarted);
        EXPECT_TRUE(run.app->exit_codes.empty());
    }
    {
        SCOPED_TRACE("both fail: the two texts joined");
        InstallRun run;
        run.app->script.check_result = std::optional(test::release("1.2.3"));
        run.app->script.payload = "not a program";
        run.app->script.install_error = "the updater could not start the installer";
        run.run();
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        // When both starts fail, the two texts are joined with "; ", own first, and the version is
        // kept.
        EXPECT_EQ(result.error, own + "; the updater could not start the installer");
        EXPECT_EQ(result.version, "1.2.3");
        EXPECT_FALSE(run.restarted);
    }
    {
        SCOPED_TRACE("the folder cannot be made: the system's text");
        InstallRun run;
        // A valid version too long for a file name.
        run.app->script.check_result = std::optional(test::release("1.2.3-" + std::string(300, 'a')));
        run.app->script.install_error = "refused";
        run.run();
        const auto result = run.result();
        EXPECT_EQ(result.state, "error");
        EXPECT_EQ(result.error, "File name too long (os error 36); refused");
    }
}

}  // namespace
}  // namespace tavrel
