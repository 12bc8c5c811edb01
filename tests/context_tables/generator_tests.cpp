// The generators as the build runs them: real processes on temporary folders.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code;
    std::string err;
};

class Generators : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tavrel-gen-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    Outcome run(const std::string& command) const {
        const fs::path err = dir_ / "stderr.txt";
        const int status = std::system((command + " 2>" + quote(err.string()) + " >/dev/null").c_str());
        return {status >> 8, read(err)};  // std::system answers a wait status here
    }

    Outcome permissions(const std::string& catalogue_json) const {
        write(dir_ / "catalogue.json", catalogue_json);
        return run(quote(TAVREL_TEST_GEN_PERMISSIONS) + " " + quote((dir_ / "catalogue.json").string()) + " " +
                   quote((dir_ / "out.cpp").string()));
    }

    Outcome assets(const fs::path& folder, const fs::path& out) const {
        return run(quote(TAVREL_TEST_GEN_ASSETS) + " --input " + quote(folder.string()) + " --output " +
                   quote(out.string()) + " --function ns::table --depfile " + quote(out.string() + ".d"));
    }

    static void write(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Compiles a generated source on its own, as the build would.
    Outcome compiles(const fs::path& source) const {
        return run(quote(TAVREL_TEST_CXX) + " -std=c++20 -fsyntax-only -I " + quote(TAVREL_TEST_SOURCE_DIR) + " " +
                   quote(source.string()));
    }

    fs::path dir_;
};

TEST_F(Generators, CatalogueErrorsAreNamed) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"not JSON", "{", "is not valid JSON"},
        {"no manifests", "{}", "no \"manifests\" array"},
        {"manifest twice", R"({"manifests":[{"name":"a"},{"name":"a"}]})", "manifest \"a\" appears twice"},
        {"command twice", R"({"manifests":[{"name":"a","commands":["x","x"]}]})", "command \"x\" appears twice"},
        {"hyphen in a command", R"({"manifests":[{"name":"a","commands":["x-y"]}]})", "command \"x-y\" is not"},
        {"capital in a command", R"({"manifests":[{"name":"a","commands":["Show"]}]})", "command \"Show\" is not"},
        {"default names no entry", R"({"manifests":[{"name":"a","commands":["x"],"default":["allow-y"]}]})",
         "default member \"allow-y\" is no \"allow-\" entry"},
        {"default names a deny entry", R"({"manifests":[{"name":"a","commands":["x"],"default":["deny-x"]}]})",
         "default member \"deny-x\" is no \"allow-\" entry"},
        {"default names itself", R"({"manifests":[{"name":"a","default":["a:default"]}]})",
         "default member \"a:default\" names no other manifest"},
        {"default names an unknown manifest", R"({"manifests":[{"name":"a","default":["b:default"]}]})",
         "default member \"b:default\" names no other manifest"},
        {"unknown key", R"({"manifests":[{"name":"a","comands":["x"]}]})", "unknown key \"comands\""},
        {"command not text", R"({"manifests":[{"name":"a","commands":[1]}]})", "not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = permissions(c.json);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
    }
}

TEST_F(Generators, CatalogueDerivesIdentifiersOnceAndKeepsAnUnchangedOutput) {
    const std::string json = R"({"manifests":[{"name":"core","default":["p:default"]},
        {"name":"p","commands":["remove_at","get"],"default":["allow-remove-at"]}]})";
    ASSERT_EQ(permissions(json).code, 0);
    const std::string out = read(dir_ / "out.cpp");
    for (const char* text : {"\"allow-get\", \"get\", true", "\"allow-remove-at\", \"remove_at\", true",
                             "\"deny-get\", \"get\", false", "\"deny-remove-at\", \"remove_at\", false"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_LT(out.find("\"allow-remove-at\""), out.find("\"deny-get\""));  // every allow- before every deny-

    const auto before = fs::last_write_time(dir_ / "out.cpp");
    fs::last_write_time(dir_ / "out.cpp", before - std::chrono::hours(1));
    ASSERT_EQ(permissions(json).code, 0);
    EXPECT_EQ(fs::last_write_time(dir_ / "out.cpp"), before - std::chrono::hours(1));
}

TEST_F(Generators, AssetTableIsReproducible) {
    const fs::path a = dir_ / "a.cpp", b = dir_ / "b.cpp";
    ASSERT_EQ(assets(TAVREL_TEST_FIXTURE_DIR, a).code, 0);
    ASSERT_EQ(assets(TAVREL_TEST_FIXTURE_DIR, b).code, 0);
    EXPECT_EQ(read(a), read(b));
    const std::string deps = read(a.string() + ".d");
    EXPECT_NE(deps.find("with\\ space/read\\ me.txt"), std::string::npos) << deps;
    EXPECT_NE(deps.find("same/11.bin"), std::string::npos);

    const auto old = fs::last_write_time(a) - std::chrono::hours(1);
    fs::last_write_time(a, old);
    ASSERT_EQ(assets(TAVREL_TEST_FIXTURE_DIR, a).code, 0);
    EXPECT_EQ(fs::last_write_time(a), old);
}

TEST_F(Generators, AssetFolderErrors) {
    const Outcome missing = assets(dir_ / "no-such-folder", dir_ / "out.cpp");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;

    write(dir_ / "bad" / "ok.txt", "x");
    write(dir_ / "bad" / std::string("caf\xe9.js"), "x");
    const Outcome bad_name = assets(dir_ / "bad", dir_ / "out.cpp");
    EXPECT_EQ(bad_name.code, 1);
    EXPECT_NE(bad_name.err.find("is not valid UTF-8"), std::string::npos) << bad_name.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));

    fs::create_directories(dir_ / "empty");
    EXPECT_EQ(assets(dir_ / "empty", dir_ / "out.cpp").code, 0);
    EXPECT_NE(read(dir_ / "out.cpp").find("tavrel::AssetMap{{}, {}"), std::string::npos);
}

// Names come from the file system and the catalogue; none of their bytes may
// end a comment line early or continue it onto the next line.
TEST_F(Generators, AnyNameGivesASourceThatCompiles) {
    const fs::path folder = dir_ / "names";
    for (const std::string name : {std::string("ends-in-a-backslash\\"), std::string("line\nbreak.js"),
                                   std::string("carriage\rreturn"), std::string("quote\"and\\n.txt"),
                                   std::string("trigraph??/"), std::string("x\\\r")})
        write(folder / name, "content of " + name);
    const Outcome made = assets(folder, dir_ / "assets.cpp");
    ASSERT_EQ(made.code, 0) << made.err;
    const Outcome built = compiles(dir_ / "assets.cpp");
    EXPECT_EQ(built.code, 0) << built.err;

    const Outcome catalogue =
        permissions(R"({"manifests":[{"name":"ends\\"},{"name":"two\nlines"},{"name":"cr\r"}]})");
    ASSERT_EQ(catalogue.code, 0) << catalogue.err;
    const Outcome catalogue_built = compiles(dir_ / "out.cpp");
    EXPECT_EQ(catalogue_built.code, 0) << catalogue_built.err;
}

TEST_F(Generators, LinksAreFollowedOnlyInsideTheFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& outside)> make;
        const char* message;  // empty: the table is made
    };
    const Case cases[] = {
        {"link to a file inside",
         [](const fs::path& f, const fs::path&) { fs::create_symlink("a.txt", f / "b.txt"); }, ""},
        {"link to a folder inside",
         [](const fs::path& f, const fs::path&) {
             write(f / "sub" / "c.txt", "c");
             fs::create_directory_symlink("sub", f / "again");
         },
         ""},
        {"link to its own parent",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f / "sub");
             fs::create_directory_symlink("..", f / "sub" / "up");
         },
         "forms a loop"},
        {"two links to each other",
         [](const fs::path& f, const fs::path&) {
             fs::create_symlink("y", f / "x");
             fs::create_symlink("x", f / "y");
         },
         "forms a loop"},
        {"two folders linking to each other",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f / "p");
             fs::create_directories(f / "q");
             fs::create_directory_symlink("../q", f / "p" / "to-q");
             fs::create_directory_symlink("../p", f / "q" / "to-p");
         },
         "forms a loop"},
        {"link to a file outside",
         [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "secret.txt", f / "s.txt"); },
         "leads outside"},
        {"link to a folder outside",
         [](const fs::path& f, const fs::path& o) { fs::create_directory_symlink(o, f / "o"); }, "leads outside"},
        {"relative link out of the folder",
         [](const fs::path& f, const fs::path&) { fs::create_symlink("../outside/secret.txt", f / "r.txt"); },
         "leads outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "in";
        const fs::path outside = dir_ / "outside";
        fs::remove_all(folder);
        fs::remove_all(outside);
        fs::remove(dir_ / "out.cpp");
        write(folder / "a.txt", "a");
        write(outside / "secret.txt", "secret");
        c.make(folder, outside);
        const Outcome r = assets(folder, dir_ / "out.cpp");
        if (*c.message == '\0') {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read(dir_ / "out.cpp").find("secret"), std::string::npos);
        } else {
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(folder.string()), std::string::npos) << "the link is named: " << r.err;
            EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
        }
    }
}

}  // namespace
