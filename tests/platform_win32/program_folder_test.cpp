/*
 * Tests creating a program folder and writing a program file into it. Each test works in a fresh
 * private scratch folder under temp_dir, which Scratch removes with all its contents when the test
 * ends. If the private folder cannot be made, Scratch leaves root empty, and each test checks that
 * before going on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/layout_names.h"
#include "platform/private_dir.h"
#include "platform/program_folder.h"
#include "platform/temp_dir.h"

using namespace tavrel::platform;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps newline translation from altering the bytes compared.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Scratch {
    Scratch() {
        auto made = make_private_dir(temp_dir(), "tavrel-program-folder-");
        EXPECT_TRUE(made) << made.error();
        if (made) root = *made;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Scratch() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    fs::path root;
};

}  // namespace

// The folder is made with its missing parents and is the user's alone; made
// again, the one there is reused. The program is written, then replaced by a
// rename, leaving no temporary file behind.
TEST(ProgramFolder, WriteCreatesAndReplaces) {
    Scratch scratch;
    ASSERT_FALSE(scratch.root.empty());
    const fs::path folder = scratch.root / "missing" / "update";
    auto created = create_program_folder(folder);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(fs::is_directory(folder));
    auto checked = check_private_dir(folder);
    EXPECT_TRUE(checked) << checked.error();
    // Creating the folder a second time must succeed and reuse the folder that is there.
    auto again = create_program_folder(folder);
    EXPECT_TRUE(again) << again.error();

    const std::string name = installer_file_name().string();
    EXPECT_EQ(name, "installer.exe");
    auto first = write_program_file(folder, name, bytes_of("MZ first"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(contents(folder / name), "MZ first");

    auto second = write_program_file(folder, name, bytes_of("MZ second, longer"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(contents(folder / name), "MZ second, longer");
    // Counting every entry shows the temporary file used for the rename is gone: only the program
    // remains.
    std::vector<fs::path> entries(fs::directory_iterator(folder), fs::directory_iterator{});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filename(), name);
}

TEST(ProgramFolder, WriteIntoAMissingFolderFails) {
    Scratch scratch;
    ASSERT_FALSE(scratch.root.empty());
    // The folder "absent" is never created, and write_program_file must not create it either.
    auto written = write_program_file(scratch.root / "absent", "installer.exe", bytes_of("MZ"));
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
}
