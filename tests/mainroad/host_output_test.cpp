#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "helpers.h"
#include "main/host_output.h"
#include "support/sanitizer.h"

namespace tavrel {
namespace {

TEST(HostLineText, EndsAreStrippedInvalidBytesReplaced) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"lf", "hello\n", "hello"},
        {"crlf", "hello\r\n", "hello"},
        {"cr cr lf", "hello\r\r\n", "hello"},
        {"inner cr stays", "in\rside\n", "in\rside"},
        {"no ending", "tail", "tail"},
        {"empty line", "\n", ""},
        {"invalid utf-8", "a\xff" "b\n", "a\xef\xbf\xbd" "b"},
        {"leading cr stays", "\rx\n", "\rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_line_text(c.bytes), c.text);
    }
}

TEST(WholeUtf8Prefix, ACutSplitsNoCharacter) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t whole;
    };
    const Case cases[] = {
        {"ascii", "abc", 3},
        {"two-byte whole", "a\xc3\xa9", 3},
        {"two-byte cut", "a\xc3", 1},
        {"three-byte cut after one", "a\xe2\x82", 1},
        {"four-byte cut after three", "a\xf0\x9f\x98", 1},
        {"four-byte whole", "a\xf0\x9f\x98\x80", 5},
        {"stray continuation stays", "a\x80\x80\x80\x80", 5},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_utf8_prefix(c.bytes), c.whole);
    }
}

// The relay runs in a helper child whose own stdout and stderr are pipes to
// this test, so the echo on the shell's own streams is seen as written.
platform::Command relay_helper(const std::filesystem::path& log) {
    platform::Command command;
    command.program = test::self_path();
    command.args = {"--helper=relay", log.string()};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    return command;
}

TEST(PumpHostOutput, RelaysEveryLineToItsStreamAndTheLog) {
    test::TempDir dir;
    const auto log = dir.path() / "desktop.log";
    auto child = platform::spawn(relay_helper(log));
    ASSERT_TRUE(child.ok()) << child.error();
    auto out_pipe = *child->take_stdout();
    auto err_pipe = *child->take_stderr();
    std::string err;
    std::thread err_reader([&] { err = test::drain(err_pipe); });
    const std::string out = test::drain(out_pipe);
    err_reader.join();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << status->text();

    const std::string long_line(30000, 'x');
    EXPECT_EQ(out, "first line\nbad \xef\xbf\xbd\xef\xbf\xbd bytes\n" + long_line + "\n\nin\rside\ntail without newline\n");
    EXPECT_EQ(err, "error one\nerror two\n");

    // The two streams interleave in the log; each keeps its own order.
    const std::string logged = test::read_file(log);
    const std::string out_entries = "[host] first line\n[host] bad \xef\xbf\xbd\xef\xbf\xbd bytes\n[host] " + long_line +
                                    "\n[host] \n[host] in\rside\n[host] tail without newline\n";
    std::string only_out = logged;
    for (const std::string entry : {"[host] error one\n", "[host] error two\n"}) {
        const auto at = only_out.find(entry);
        ASSERT_NE(at, std::string::npos) << entry;
        only_out.erase(at, entry.size());
    }
    EXPECT_EQ(only_out, out_entries);
    EXPECT_LT(logged.find("[host] error one\n"), logged.find("[host] error two\n"));
}

// Each line's length in `text`, without its line feed and `tag`.
std::vector<std::size_t> line_lengths(const std::string& text, std::string_view tag = "") {
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < text.size();) {
        const auto lf = text.find('\n', at);
        const auto end = lf == std::string::npos ? text.size() : lf;
        const std::size_t skip = std::string_view(text).substr(at).starts_with(tag) ? tag.size() : 0;
        lengths.push_back(end - at - skip);
        at = end + 1;
    }
    return lengths;
}

// An App Host that writes on and on without a line feed: its output is cut
// into lines of at most the limit, in the echo and the log alike, nothing is
// lost, and the relay's memory stays flat instead of growing with the line.
TEST(PumpHostOutput, EndlessLineIsCutAndMemoryStaysFlat) {
    test::TempDir dir;
    const auto log = dir.path() / "desktop.log";
    const auto report = dir.path() / "peak.txt";
    auto command = relay_helper(log);
    command.args.push_back("emit-flood");
    command.args.push_back(report.string());
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::null_device;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->success()) << status->text();

    const std::size_t pieces = (test::kFloodBytes + kHostLineLimit - 1) / kHostLineLimit;
    std::vector<std::size_t> expected(pieces, kHostLineLimit);
    expected.back() = test::kFloodBytes - (pieces - 1) * kHostLineLimit;
    expected.push_back(3);  // "end"
    EXPECT_EQ(line_lengths(test::read_file(report.string() + ".out")), expected) << "the echo";
    EXPECT_EQ(line_lengths(test::read_file(log), "[host] "), expected) << "the log";

    long before = 0, peak = 0;
    std::istringstream(test::read_file(report)) >> before >> peak;
    ASSERT_GT(before, 0);
    // A sanitizer's allocator keeps freed blocks out of reuse for a while, so
    // its peak says nothing of the relay's own holding.
    if (test::kSanitized) return;
    // Far less than the line: a few 1 MiB pieces' worth of copies at most.
    EXPECT_LT(peak - before, 16 * 1024L) << "KiB before " << before << ", peak " << peak;
}

// The cut as users meet it, in literal sizes: a line is cut after 1 MiB,
// and never inside a character, which then begins the next piece whole.
TEST(PumpHostOutput, LongLinesAreCutAtOneMebibyteBetweenCharacters) {
    const std::string four_byte = "\xf0\x9f\x98\x80";
    const auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string out;
        out.reserve(bytes);
        while (out.size() < bytes) out += unit;
        return out;
    };
    const struct {
        const char* name;
        const char* emitter;
        std::vector<std::size_t> pieces;  // the line lengths, echo and log alike
        std::string text;                 // the echo, whole
    } cases[] = {
        {"2.5 MiB of ASCII", "emit-flood-ascii", {1'048'576, 1'048'576, 524'288, 3},
         repeat("f", 1'048'576) + "\n" + repeat("f", 1'048'576) + "\n" + repeat("f", 524'288) + "\nend\n"},
        {"2.5 MiB of four-byte characters", "emit-flood-four-byte", {1'048'576, 1'048'576, 524'288, 3},
         repeat(four_byte, 1'048'576) + "\n" + repeat(four_byte, 1'048'576) + "\n" + repeat(four_byte, 524'288) +
             "\nend\n"},
        {"a three-byte character across the first MiB", "emit-character-across-the-cut", {1'048'575, 103},
         std::string(1'048'575, 'a') + "\n\xe2\x82\xac" + std::string(100, 'b') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto log = dir.path() / "desktop.log";
        const auto report = dir.path() / "peak.txt";
        auto command = relay_helper(log);
        command.args.push_back(c.emitter);
        command.args.push_back(report.string());
        command.stdout_mode = platform::StdioMode::null_device;
        command.stderr_mode = platform::StdioMode::null_device;
        auto child = platform::spawn(command);
        ASSERT_TRUE(child.ok()) << child.error();
        auto status = child->wait();
        ASSERT_TRUE(status.ok());
        ASSERT_TRUE(status->success()) << status->text();

        const std::string echo = test::read_file(report.string() + ".out");
        const std::string logged = test::read_file(log);
        EXPECT_EQ(line_lengths(echo), c.pieces) << "the echo";
        EXPECT_EQ(line_lengths(logged, "[host] "), c.pieces) << "the log";
        // Byte for byte: no character split, replaced or lost.
        const auto differs_at = [&](const std::string& got) {
            return std::mismatch(got.begin(), got.end(), c.text.begin(), c.text.end()).first - got.begin();
        };
        EXPECT_TRUE(echo == c.text) << "the echo differs from byte " << differs_at(echo);
        std::string log_text;
        for (std::size_t at = 0; at < logged.size();) {
            const auto lf = logged.find('\n', at);
            if (std::string_view(logged).substr(at).starts_with("[host] ")) at += 7;
            log_text.append(logged, at, lf - at + 1);
            at = lf + 1;
        }
        EXPECT_TRUE(log_text == c.text) << "the log differs from byte " << differs_at(log_text);
    }
}

// A terminal whose reader has stopped says it can take more and then blocks
// the write: the echo must not wait for it either.
TEST(PumpHostOutput, StalledTerminalOfTheEchoDoesNotHoldUpTheLog) {
    test::TempDir dir;
    const auto log = dir.path() / "desktop.log";
    auto command = relay_helper(log);
    command.args[0] = "--helper=relay-into-terminal";
    command.args.push_back("emit-much");
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    const bool logged = test::eventually(std::chrono::seconds(30), [&] {
        return test::read_file(log).find("[host] last line\n") != std::string::npos;
    });
    EXPECT_TRUE(logged) << "the log stopped at " << test::read_file(log).size() << " bytes";
    if (!logged) (void)child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->text(), "exit code: 0");
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A shell whose standard output reader has gone must neither die of the
// broken pipe nor lose the lines from its log.
TEST(PumpHostOutput, EchoIntoAPipeWithoutReaderIsDropped) {
    test::TempDir dir;
    const auto log = dir.path() / "desktop.log";
    auto child = platform::spawn(relay_helper(log));
    ASSERT_TRUE(child.ok()) << child.error();
    child->take_stdout()->close();
    child->take_stderr()->close();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->text(), "exit code: 0");
    const std::string logged = test::read_file(log);
    EXPECT_NE(logged.find("[host] first line\n"), std::string::npos);
    EXPECT_NE(logged.find("[host] tail without newline\n"), std::string::npos);
    EXPECT_NE(logged.find("[host] error two\n"), std::string::npos);
}

// A reader of the shell's standard output that stops reading must not stop
// the App Host's lines from reaching the log.
TEST(PumpHostOutput, StalledReaderOfTheEchoDoesNotHoldUpTheLog) {
    test::TempDir dir;
    const auto log = dir.path() / "desktop.log";
    auto command = relay_helper(log);
    command.args.push_back("emit-much");
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    // Held open and never read: the pipe fills and stays full.
    auto stalled = child->take_stdout();
    const bool logged = test::eventually(std::chrono::seconds(30), [&] {
        return test::read_file(log).find("[host] last line\n") != std::string::npos;
    });
    EXPECT_TRUE(logged) << "the log stopped at " << test::read_file(log).size() << " bytes";
    if (!logged) (void)child->kill();
    const std::string text = test::read_file(log);
    EXPECT_NE(text.find("[host] line 0 "), std::string::npos);
    EXPECT_NE(text.find("[host] line 3999 "), std::string::npos);
    // The relay ends with the emitter, echo or not.
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->text(), "exit code: 0");
    // What did reach the stream is whole lines from the start.
    const std::string echoed = stalled->read_to_end();
    ASSERT_FALSE(echoed.empty());
    EXPECT_TRUE(echoed.starts_with("line 0 "));
    EXPECT_TRUE(echoed.ends_with("\n")) << "no line is cut";
}

}  // namespace
}  // namespace tavrel
