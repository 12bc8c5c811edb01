/*
 * Tests how the resource root is found. It covers stripping the Windows verbatim prefix from a
 * path, and choosing the installed resource folder over the development root only when that folder
 * holds host/server/index.mjs.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "main/resource_root.h"

namespace tavrel {
namespace {

TEST(StripVerbatimPrefix, OnlyTheExactPrefixesAreCut) {
    struct Case {
        const char* name;
        const char* text;
        const char* root;
    };
    // Only "\\?\" and the upper-case "\\?\UNC\" count as prefixes, and the UNC form gets "\\" put
    // back in front. With a lower-case "unc", only the four-character prefix is cut. Device paths,
    // plain paths and empty text come back unchanged.
    const Case cases[] = {
        {"drive path", R"(\\?\C:\Program Files\Tavrel)", R"(C:\Program Files\Tavrel)"},
        {"unc share", R"(\\?\UNC\server\share\Tavrel)", R"(\\server\share\Tavrel)"},
        {"lower-case unc keeps its letters", R"(\\?\unc\server\share)", R"(unc\server\share)"},
        {"plain drive path", R"(C:\Tavrel)", R"(C:\Tavrel)"},
        {"plain unc path", R"(\\server\share)", R"(\\server\share)"},
        {"device path is not verbatim", R"(\\.\C:\Tavrel)", R"(\\.\C:\Tavrel)"},
        {"prefix alone", R"(\\?\)", ""},
        {"unc prefix alone", R"(\\?\UNC\)", R"(\\)"},
        {"posix path", "/opt/tavrel", "/opt/tavrel"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strip_verbatim_prefix(c.text), c.root);
    }
}

TEST(ChooseResourceRoot, ResourceFolderOnlyWhenItHoldsTheEntry) {
    test::TempDir installed;
    test::TempDir empty;
    test::write_file(installed.path() / "host" / "server" / "index.mjs", "");
    const std::filesystem::path dev = "/dev-root/src";

    EXPECT_EQ(choose_resource_root(installed.path(), dev), installed.path());
    EXPECT_EQ(choose_resource_root(empty.path(), dev), dev);
    // An error in place of the executable's path also falls back to the development root.
    EXPECT_EQ(choose_resource_root(Result<std::filesystem::path>(make_error("no executable")), dev), dev);
    EXPECT_TRUE(development_root().is_absolute());
}

}  // namespace
}  // namespace tavrel
