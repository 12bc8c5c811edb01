/*
 * Tests the curl-based updater end to end against the shared release server. check reads a feed
 * and reports a newer release. download fetches the installer, reporting each chunk and then an
 * end, and checks its minisign signature. install checks the signature again and starts the
 * installer from a private folder. publish writes a uniquely named installer, its signature and a
 * feed naming it, and the server's routes such as /status/N, /redirect, /redirect-http, /cut,
 * /nolength and /stall are chosen by path prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "framework/updater/curl_updater.h"
#include "framework/updater/feed.h"
#include "release_fixture.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The version the updater is built as; feed versions are compared with it.
constexpr const char* kCurrent = "0.2.19";

std::string unique_name(const std::string& stem) {
    // Names join the current test's name, the stem and a counter that runs across the whole
    // program, so no two published files share a name, even between rows of one test; slashes
    // become underscores so the name stays one path part.
    static int counter = 0;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info ? info->name() : "x") + "-" + stem + "-" + std::to_string(++counter);
    for (auto& c : name)
        if (c == '/') c = '_';
    return name;
}

// Records each progress call's chunk length and reported total, the number of end calls, and how
// many chunks came after an end, which must stay zero.
struct Events {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int ends = 0;
    int chunks_after_end = 0;
};

class UpdaterTest : public testing::Test {
protected:
    test::ReleaseWorld& world = test::ReleaseWorld::get();

    UpdaterConfig config(std::vector<std::string> endpoints) const {
        UpdaterConfig c;
        c.endpoints = std::move(endpoints);
        c.pubkey = world.key().setting();
        // A mode the builder accepts; other tests set other modes or a bad one.
        c.windows_install_mode = "passive";
        // Trusts only the fixture's self-signed certificate.
        c.ca_file = world.ca_file().string();
        return c;
    }

    // A served installer with its signature and a feed naming it.
    struct Published {
        std::string installer_name, feed_name, bytes, signature;
    };
    Published publish(const std::string& version, std::string bytes, const std::string& route = "files",
                      bool legacy = false, std::optional<std::string> notes = "What changed") {
        Published p;
        p.installer_name = unique_name("installer");
        p.feed_name = unique_name("feed.json");
        p.bytes = std::move(bytes);
        world.put(p.installer_name, p.bytes);
        // Signed with the release key, the key the config trusts, so checking and downloading this
        // installer verify.
        p.signature = world.sign(p.installer_name, world.key(), legacy);
        // The feed has one platform entry, under this build's platform name, pointing at the
        // installer through the chosen route, such as /files/<name> or /cut/<name>.
        nlohmann::json feed = {
            {"version", version},
            {"platforms",
             {{std::string(release_platform_name()),
               {{"url", world.url("/" + route + "/" + p.installer_name)}, {"signature", p.signature}}}}}};
        // Without notes the key is left out of the feed entirely.
        if (notes) feed["notes"] = *notes;
        world.put(p.feed_name, feed.dump());
        return p;
    }

    std::unique_ptr<Updater> build(const UpdaterConfig& c, UpdaterLimits limits = {}) {
        auto builder = make_curl_updater_builder(c, kCurrent, limits);
        auto updater = builder->build();
        EXPECT_TRUE(updater) << updater.error();
        // A failed build fails the test and gives nullptr.
        return updater ? std::move(*updater) : nullptr;
    }

    std::unique_ptr<Updater> for_feed(const Published& p, UpdaterLimits limits = {}) {
        return build(config({world.url("/files/" + p.feed_name)}), limits);
    }

    Result<std::vector<std::uint8_t>> download(Updater& updater, const UpdateRelease& release, Events& events) {
        return updater.download(
            release,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                // A chunk reported after an end call is counted, so tests can check that no
                // progress follows the end.
                if (events.ends) ++events.chunks_after_end;
                events.chunks.emplace_back(length, total);
            },
            [&] { ++events.ends; });
    }

    // Builds a release without a check, so the download URL can go through any server route; the
    // URL and signature come from the published installer.
    UpdateRelease release_of(const Published& p, const std::string& route = "files") {
        UpdateRelease r;
        r.version = "9.9.9";
        r.current_version = kCurrent;
        r.download_url = world.url("/" + route + "/" + p.installer_name);
        r.signature = p.signature;
        return r;
    }
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(UpdaterTest, CheckFindsOnlyANewerRelease) {
    const struct {
        const char* version;
        bool newer;
    } rows[] = {
        {"0.2.20", true},  {"0.3.0-beta.1", true}, {"1.0.0", true},          {"0.2.19", false},
        {"0.2.19-rc.1", false}, {"0.2.18", false}, {"0.2.19+build.5", false}, {"0.1.99", false},
    };
    // Pre-releases and build metadata of the current version are not newer: 0.2.19-rc.1 ranks
    // below 0.2.19 and 0.2.19+build.5 equals it, while 0.3.0-beta.1 is newer because 0.3.0 is
    // above 0.2.19.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        const auto p = publish(row.version, "installer");
        auto updater = for_feed(p);
        ASSERT_TRUE(updater);
        auto found = updater->check();
        ASSERT_TRUE(found) << found.error();
        // check gives an optional, and an empty one means no newer release rather than an error.
        ASSERT_EQ(found->has_value(), row.newer);
        if (!row.newer) continue;
        const auto& release = **found;
        EXPECT_EQ(release.version, row.version);
        EXPECT_EQ(release.current_version, kCurrent);
        EXPECT_EQ(release.notes, "What changed");
        EXPECT_EQ(release.download_url, world.url("/files/" + p.installer_name));
        EXPECT_EQ(release.signature, p.signature);
    }
}

TEST_F(UpdaterTest, CheckWithoutNotesGivesNone) {
    const auto p = publish("0.2.20", "installer", "files", false, std::nullopt);
    auto found = for_feed(p)->check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_FALSE((*found)->notes.has_value());
}

TEST_F(UpdaterTest, CheckAsksForJsonAndNamesItself) {
    const auto p = publish("0.2.20", "installer");
    ASSERT_TRUE(for_feed(p)->check());
    bool seen = false;
    // The server log has one entry per request with its path, Accept and User-Agent; the feed
    // request must ask for JSON and name the program with the current version.
    for (const auto& r : world.requests())
        if (r["path"] == "/files/" + p.feed_name) {
            seen = true;
            EXPECT_EQ(r["accept"], "application/json");
            EXPECT_EQ(r["user_agent"], std::string("Tavrel/") + kCurrent);
        }
    EXPECT_TRUE(seen);
}

TEST_F(UpdaterTest, VersionsThatAreNoSemanticVersionAreErrors) {
    // Versions with two parts, a prefix, path parts, a trailing space or a control character are
    // all refused at check with the same phrase.
    for (const char* version : {"1.2", "v1.2.3", "../../evil", "1.2.3/../../x", "1.2.3-../x", "1.2.3-a/b",
                                "..", "1.2.3 ", "1.2.3\n", "99.0.0\\x"}) {
        SCOPED_TRACE(version);
        const auto p = publish(version, "installer");
        auto found = for_feed(p)->check();
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().find("is not a semantic version"), std::string::npos) << found.error();
        // The quoted text shows no control characters.
        EXPECT_EQ(found.error().find('\n'), std::string::npos);
    }
}

TEST_F(UpdaterTest, FeedAnswersOutside2xxAreErrors) {
    // 304 is outside 2xx as well, so a not-modified answer is an error just like 404 and 500.
    for (const char* code : {"500", "404", "304"}) {
        SCOPED_TRACE(code);
        auto found = build(config({world.url(std::string("/status/") + code)}))->check();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), std::string("the release feed answered with HTTP status ") + code);
    }
}

TEST_F(UpdaterTest, TheNextEndpointIsAskedWhenOneFails) {
    const auto p = publish("0.2.20", "installer");
    auto found = build(config({world.url("/status/500"), world.url("/files/" + p.feed_name)}))->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->has_value());

    // When every endpoint fails, their errors are joined in endpoint order with "; ".
    auto none = build(config({world.url("/status/500"), world.url("/status/503")}))->check();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "the release feed answered with HTTP status 500; the release feed answered with HTTP status 503");
}

TEST_F(UpdaterTest, FeedRedirectsAreFollowed) {
    const auto p = publish("0.2.20", "installer");
    // The /redirect route sends the client on to the path after it, and an https redirect is
    // followed.
    auto found = build(config({world.url("/redirect/files/" + p.feed_name)}))->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->has_value());
}

// Refused, and said so in words a user reads, not in the transfer library's.
TEST_F(UpdaterTest, RedirectsToHttpAreNotFollowed) {
    const auto p = publish("0.2.20", "installer");
    auto found = build(config({world.url("/redirect-http/files/" + p.feed_name)}))->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the release feed was redirected to an insecure http address");
    // The target of the http redirect must never be requested: the refusal comes before following
    // it.
    for (const auto& r : world.requests()) EXPECT_NE(r["path"], "/files/" + p.feed_name);

    Events events;
    auto bytes = download(*for_feed(p), release_of(p, "redirect-http/files"), events);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the installer download was redirected to an insecure http address");
    // A refused download makes no end call.
    EXPECT_EQ(events.ends, 0);
    for (const auto& r : world.requests()) EXPECT_NE(r["path"], "/files/" + p.installer_name);
}

TEST_F(UpdaterTest, OnlyTheTestCertificateMakesTheServerTrusted) {
    const auto p = publish("0.2.20", "installer");
    auto c = config({world.url("/files/" + p.feed_name)});
    c.ca_file.clear();  // the system's store, which does not know the test certificate
    auto found = build(c)->check();
    ASSERT_FALSE(found);
    // Only the prefix is checked; the rest carries the transfer library's own text.
    EXPECT_NE(found.error().find("the release feed could not be fetched: "), std::string::npos) << found.error();
}

TEST_F(UpdaterTest, AnOversizedFeedIsRefused) {
    const auto p = publish("0.2.20", "installer");
    UpdaterLimits limits;
    // A 100-byte cap is below the size of the published feed, whose URL and signature alone exceed
    // it.
    limits.feed.max_bytes = 100;
    auto found = for_feed(p, limits)->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the release feed is larger than the limit of 100 bytes");
}

TEST_F(UpdaterTest, AnInstallerUrlOverHttpIsRefused) {
    const auto name = unique_name("feed.json");
    nlohmann::json feed = {{"version", "0.2.20"},
                           {"platforms",
                            {{std::string(release_platform_name()),
                              {{"url", "http://127.0.0.1:9/installer"}, {"signature", "s"}}}}}};
    world.put(name, feed.dump());
    // The installer URL inside the feed is checked during check, before any download.
    auto found = build(config({world.url("/files/" + name)}))->check();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("is not an https URL"), std::string::npos) << found.error();
}

TEST_F(UpdaterTest, HttpEndpointsAreRefusedUnlessTheSettingsAllowThem) {
    const std::string http = "http://127.0.0.1:8080/latest.json";
    auto builder = make_curl_updater_builder(config({world.url("/feed.json")}), kCurrent);
    // set_endpoints checks each URL against the transport rule, and refuses an empty list as well.
    auto refused = builder->set_endpoints({http});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update endpoint \"" + http +
                                   "\" is not an https URL, and the updater settings do not allow an insecure "
                                   "transport");
    EXPECT_FALSE(builder->set_endpoints({}));
    EXPECT_FALSE(builder->set_endpoints({"ftp://127.0.0.1/latest.json"}));
    EXPECT_TRUE(builder->set_endpoints({world.url("/x.json")}));

    // The same rule holds for the endpoints of the config given to the builder, checked at build.
    EXPECT_FALSE(make_curl_updater_builder(config({http}), kCurrent)->build());

    auto insecure = config({world.url("/feed.json")});
    insecure.insecure_transport_allowed = true;
    auto allowing = make_curl_updater_builder(insecure, kCurrent);
    EXPECT_TRUE(allowing->set_endpoints({http}));
    EXPECT_TRUE(allowing->build());
    // Allowing insecure transport admits plain http only; file URLs are still refused.
    EXPECT_FALSE(allowing->set_endpoints({"file:///etc/passwd"}));
}

TEST_F(UpdaterTest, BuildRefusesBrokenSettings) {
    auto bad_key = config({world.url("/feed.json")});
    // A pubkey the builder must refuse, as it must a current version that is not a version and an
    // unknown install mode.
    bad_key.pubkey = "bm90IGEga2V5Cg==";
    EXPECT_FALSE(make_curl_updater_builder(bad_key, kCurrent)->build());
    EXPECT_FALSE(make_curl_updater_builder(config({world.url("/feed.json")}), "not-a-version")->build());
    auto bad_mode = config({world.url("/feed.json")});
    bad_mode.windows_install_mode = "loud";
    EXPECT_FALSE(make_curl_updater_builder(bad_mode, kCurrent)->build());
}

TEST_F(UpdaterTest, TheProgramsBuilderIsTheRealUpdater) {
    // make_updater_builder can fail on its own, so its result is checked before build; the 500
    // answer shows the updater it builds reaches the test server.
    auto builder = make_updater_builder(config({world.url("/status/500")}), kCurrent);
    ASSERT_TRUE(builder) << builder.error();
    auto updater = (*builder)->build();
    ASSERT_TRUE(updater) << updater.error();
    auto found = (*updater)->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the release feed answered with HTTP status 500");
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkBeforeTheEndAndVerifies) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // 400,000 bytes, so the transfer arrives in more than one chunk, once for each signature
        // form.
        const auto p = publish("0.2.20", test::random_bytes(400'000), "files", legacy);
        auto updater = for_feed(p);
        auto found = updater->check();
        ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error());
        Events events;
        auto bytes = download(*updater, **found, events);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(as_text(*bytes), p.bytes);
        EXPECT_EQ(events.ends, 1);
        EXPECT_EQ(events.chunks_after_end, 0);
        ASSERT_GT(events.chunks.size(), 1u);
        std::uint64_t sum = 0;
        // Every chunk carries the Content-Length as its total, and the lengths add up to the whole
        // installer.
        for (const auto& [length, total] : events.chunks) {
            sum += length;
            EXPECT_EQ(total, p.bytes.size());
        }
        EXPECT_EQ(sum, p.bytes.size());
    }
}

TEST_F(UpdaterTest, DownloadAcceptsOctetStream) {
    const auto p = publish("0.2.20", "installer bytes");
    Events events;
    ASSERT_TRUE(download(*for_feed(p), release_of(p), events));
    bool seen = false;
    for (const auto& r : world.requests())
        if (r["path"] == "/files/" + p.installer_name) {
            seen = true;
            // The installer request asks for a binary body rather than JSON.
            EXPECT_EQ(r["accept"], "application/octet-stream");
        }
    EXPECT_TRUE(seen);
}

TEST_F(UpdaterTest, DownloadWithoutContentLengthReportsNone) {
    const auto p = publish("0.2.20", test::random_bytes(100'000));
    Events events;
    // The nolength route sends the body without a Content-Length, so the total of every chunk is
    // empty.
    auto bytes = download(*for_feed(p), release_of(p, "nolength"), events);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(as_text(*bytes), p.bytes);
    EXPECT_EQ(events.ends, 1);
    ASSERT_FALSE(events.chunks.empty());
    for (const auto& chunk : events.chunks) EXPECT_FALSE(chunk.second.has_value());
}

TEST_F(UpdaterTest, DownloadFailures) {
    const auto p = publish("0.2.20", test::random_bytes(100'000));
    std::string tampered = p.bytes;
    tampered[50'000] ^= 0x40;
    const auto bad = publish("0.2.20", tampered);
    // Same bytes as p but signed with the other key, so only the key tells them apart.
    auto foreign = publish("0.2.20", p.bytes);
    foreign.signature = world.sign(foreign.installer_name, world.other_key());

    const struct {
        const char* name;
        UpdateRelease release;
        std::string error;
        bool ended;
    } rows[] = {
        {"cut short", release_of(p, "cut"), "the installer download ended early: ", false},
        {"404", release_of(p, "status"), "", false},
        {"tampered installer", [&] { auto r = release_of(bad); r.signature = p.signature; return r; }(),
         "the update's signature does not match the downloaded installer", true},
        {"signed with another key", release_of(foreign), "the update was signed with another key", true},
    };
    // The 404 row's URL and expected text are set in the loop. ended shows whether an end call
    // came: the signature failures end once, after a complete transfer, and the transfer failures
    // never end.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto release = row.release;
        if (std::string(row.name) == "404") release.download_url = world.url("/status/404");
        Events events;
        auto bytes = download(*for_feed(p), release, events);
        ASSERT_FALSE(bytes);
        const std::string expected =
            std::string(row.name) == "404" ? "the installer download answered with HTTP status 404" : row.error;
        // rfind at position 0 matches only when the message starts with the expected text.
        EXPECT_EQ(bytes.error().rfind(expected, 0), 0u) << bytes.error();
        EXPECT_EQ(events.ends, row.ended ? 1 : 0);
    }
}

TEST_F(UpdaterTest, DownloadIsBoundedBySizeAndTime) {
    const auto p = publish("0.2.20", test::random_bytes(50'000));
    UpdaterLimits small;
    small.installer.max_bytes = 20'000;
    // The cap holds with and without a Content-Length, and at most 20,000 bytes are reported as
    // chunks before the refusal.
    for (const char* route : {"files", "nolength"}) {
        SCOPED_TRACE(route);
        Events events;
        auto bytes = download(*for_feed(p, small), release_of(p, route), events);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), "the installer download is larger than the limit of 20000 bytes");
        std::uint64_t sum = 0;
        for (const auto& chunk : events.chunks) sum += chunk.first;
        EXPECT_LE(sum, 20'000u);
        EXPECT_EQ(events.ends, 0);
    }

    UpdaterLimits quick;
    quick.installer.total_timeout = 500ms;
    Events events;
    auto release = release_of(p);
    // The download must fail with the timeout message, inside the time bounds checked below.
    release.download_url = world.url("/stall");
    const auto start = std::chrono::steady_clock::now();
    auto bytes = download(*for_feed(p, quick), release, events);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().rfind("the installer download took too long: ", 0), 0u) << bytes.error();
    // The transfer library times the limit on its own clock, which may read
    // a few milliseconds apart from ours.
    EXPECT_GE(took, 490ms);
    // The upper bound is loose; it only shows that the timeout cut the transfer short.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(events.ends, 0);
}

// The installer the tests publish: a script that writes down where it runs
// and with which arguments, once it is complete.
std::string recording_installer(const fs::path& record) {
    // The script writes $0 and each argument to a .part file and then renames it, so the record
    // appears whole or not at all, and wait_for_file never reads half a record.
    return "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > '" + record.string() +
           ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
}

// Polls every 20 ms until the file exists or the limit passes; nullopt means it never appeared.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec)) return test::read_file(path);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::vector<fs::path> update_folders() {
    std::vector<fs::path> out;
    // Lists temp entries named tavrel-update- and sorts them, so two listings compare equal
    // whatever the directory order.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().starts_with("tavrel-update-")) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(UpdaterTest, InstallStartsTheVerifiedInstallerFromAPrivateFolder) {
    const struct {
        const char* mode;
        std::vector<std::string> args;
    } rows[] = {
        {"passive", {"/P", "/UPDATE"}},
        {"basicUi", {"/UPDATE"}},
        {"quiet", {"/S", "/UPDATE"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        const fs::path record = world.dir() / unique_name("record");
        const auto p = publish("0.2.20", recording_installer(record));
        auto c = config({world.url("/files/" + p.feed_name)});
        c.windows_install_mode = row.mode;
        auto updater = build(c);
        auto found = updater->check();
        ASSERT_TRUE(found && found->has_value());
        Events events;
        auto bytes = download(*updater, **found, events);
        ASSERT_TRUE(bytes) << bytes.error();
        auto installed = updater->install(**found, *bytes);
        ASSERT_TRUE(installed) << installed.error();

        // The record is written by the started installer, so it is awaited for up to 30 seconds.
        const auto recorded = wait_for_file(record, 30s);
        ASSERT_TRUE(recorded) << "the installer did not run";
        std::vector<std::string> lines;
        std::stringstream in(*recorded);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        const fs::path program = lines.front();
        // The first line is the path the script ran as; the rest are its arguments, which must be
        // exactly the row's.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), row.args);
        EXPECT_EQ(program.filename(), "installer");
        // The installer sits in a tavrel-update- folder directly under the temp directory, which
        // the fixture pointed at its own tmp folder through TMPDIR.
        EXPECT_EQ(program.parent_path().parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(program.parent_path().filename().string().starts_with("tavrel-update-"));
        EXPECT_EQ(test::read_file(program), p.bytes);

        struct stat dir_st {}, file_st {};
        ASSERT_EQ(::lstat(program.parent_path().c_str(), &dir_st), 0);
        ASSERT_EQ(::lstat(program.c_str(), &file_st), 0);
        // lstat does not follow links, so the folder must be a real directory owned by this user
        // with mode 0700, and the installer a regular file with mode 0755.
        EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
        EXPECT_EQ(dir_st.st_uid, ::geteuid());
        EXPECT_EQ(file_st.st_mode & 07777, 0755u);
        EXPECT_TRUE(S_ISREG(file_st.st_mode));
    }
}

TEST_F(UpdaterTest, InstallVerifiesAgainAndWritesNothingWhenTheBytesDoNotMatch) {
    const fs::path record = world.dir() / unique_name("record");
    const auto p = publish("0.2.20", recording_installer(record));
    auto updater = for_feed(p);
    auto found = updater->check();
    ASSERT_TRUE(found && found->has_value());
    // Folders are listed before install so the test can see that no new one was left behind.
    const auto before = update_folders();
    std::vector<std::uint8_t> tampered(p.bytes.begin(), p.bytes.end());
    // The last byte, the script's final newline, becomes a space: the length stays the same but
    // the signature breaks.
    tampered.back() = ' ';
    auto installed = updater->install(**found, tampered);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update's signature does not match the downloaded installer");
    EXPECT_EQ(update_folders(), before);
}

TEST_F(UpdaterTest, InstallReportsAnInstallerThatCannotStart) {
    // Signed, but no program the system can start.
    const auto p = publish("0.2.20", std::string("\x7f" "ELF garbage", 12));
    auto updater = for_feed(p);
    auto found = updater->check();
    ASSERT_TRUE(found && found->has_value());
    const auto before = update_folders();
    auto installed = updater->install(**found, std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end()));
    ASSERT_FALSE(installed);
    // Only the prefix is fixed; the rest carries the system's reason.
    EXPECT_EQ(installed.error().rfind("could not start the installer: ", 0), 0u) << installed.error();
    // Each attempt makes a new folder: one that cannot serve is not left behind.
    EXPECT_EQ(update_folders(), before);
}

}  // namespace
}  // namespace tavrel
