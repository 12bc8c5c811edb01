/*
 * Checks how the installed layout is read from a root folder. The control component is found only
 * when both its interpreter and its script exist. apply_control_env always sets the no-acquire
 * flag and adds the control folder only when that component is found. The Node runtime is looked
 * for first in the installed place and then in the development toolchain. Each test gets its own
 * temporary tree, and paths are compared as text, so .. components must come back unchanged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "main/installed_layout.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

class InstalledLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and successive tests apart; remove_all
        // first clears leftovers of an earlier run.
        base_ = fs::temp_directory_path() /
                ("tavrel-layout-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        // Three levels deep, so the three .. steps of the development path lead back to base_ and
        // stay inside the test tree.
        root_ = base_ / "a" / "b" / "c";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Parents are created first; the content is irrelevant, since only existence is checked.
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }

    fs::path installed_node() const { return root_ / "node" / "bin" / "node"; }
    fs::path development_node() const {
        // The fallback path the lookup is expected to build, with its .. components kept as text.
        return root_ / ".." / ".." / ".." / "toolchain" / "node" / "node-v24.12.0-linux-x64" / "bin" / "node";
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(InstalledLayout, ControlComponentNeedsItsPythonAndItsScript) {
    struct Case {
        const char* name;
        bool python;
        bool script;
        bool found;
    };
    for (const Case& c : {Case{"both", true, true, true}, Case{"python_only", true, false, false},
                          Case{"script_only", false, true, false}, Case{"neither", false, false, false}}) {
        SCOPED_TRACE(c.name);
        // Each case starts without a control folder, so files from the previous case do not carry
        // over.
        fs::remove_all(root_ / "control");
        if (c.python) touch(root_ / "control" / "python" / "bin" / "python3");
        if (c.script) touch(root_ / "control" / "tavrel.py");
        const auto found = find_control_component(root_);
        EXPECT_EQ(found.has_value(), c.found);
        if (found) EXPECT_EQ(*found, root_ / "control");

        platform::Command command;
        // KEEP shows that apply_control_env adds variables without clearing those already set.
        command.set_env("KEEP", "me");
        apply_control_env(command, root_);
        // Set to "1" in every case, whether or not the component was found.
        ASSERT_NE(command.env_value("TAVREL_NO_ACQUIRE"), nullptr);
        EXPECT_EQ(*command.env_value("TAVREL_NO_ACQUIRE"), "1");
        ASSERT_NE(command.env_value("KEEP"), nullptr) << "nothing is removed";
        if (c.found) {
            ASSERT_NE(command.env_value("TAVREL_CONTROL_DIR"), nullptr);
            EXPECT_EQ(*command.env_value("TAVREL_CONTROL_DIR"), (root_ / "control").native());
        } else {
            EXPECT_EQ(command.env_value("TAVREL_CONTROL_DIR"), nullptr);
        }
    }
}

TEST_F(InstalledLayout, ExistsMeansAnyMetadataFollowingLinks) {
    // A folder at the interpreter path counts as existing, while a link to nothing at the script
    // path does not, so the component is not found.
    fs::create_directories(root_ / "control" / "python" / "bin" / "python3");  // a folder counts
    fs::create_directories(root_ / "control");
    fs::create_symlink(base_ / "missing", root_ / "control" / "tavrel.py");  // a dangling link does not
    EXPECT_FALSE(find_control_component(root_).has_value());
    fs::remove(root_ / "control" / "tavrel.py");
    touch(base_ / "script.py");
    // With the link now pointing at a real file, both paths exist.
    fs::create_symlink(base_ / "script.py", root_ / "control" / "tavrel.py");
    EXPECT_TRUE(find_control_component(root_).has_value());
}

TEST_F(InstalledLayout, ControlFolderKeepsDotDotComponents) {
    const fs::path dotted = root_ / ".." / "c";
    touch(root_ / "control" / "python" / "bin" / "python3");
    touch(root_ / "control" / "tavrel.py");
    // The result is the given root with control appended, not a normalised path, so the ..
    // survives.
    const auto found = find_control_component(dotted);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->native(), (dotted / "control").native());
}

TEST_F(InstalledLayout, NodeRuntimePrefersTheInstalledOne) {
    touch(installed_node());
    touch(development_node());
    auto node = find_node_runtime(root_);
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(*node, installed_node());
}

TEST_F(InstalledLayout, NodeRuntimeFallsBackToTheDevelopmentToolchain) {
    touch(development_node());
    auto node = find_node_runtime(root_);
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(node->native(), development_node().native()) << "the .. components stay as text";
}

TEST_F(InstalledLayout, MissingNodeRuntimeNamesBothPaths) {
    auto node = find_node_runtime(root_);
    ASSERT_FALSE(node.ok());
    // Both candidates appear in lookup order, installed first.
    EXPECT_EQ(node.error(), "the bundled Node runtime is missing (looked for " + installed_node().native() +
                                " and " + development_node().native() + ")");
}

TEST_F(InstalledLayout, MissingNodeRuntimeTextReplacesBytesThatAreNotUnicode) {
    // The path holds a byte that is not valid UTF-8; the error text must still contain the path's
    // readable parts, with a replacement in place of that byte.
    const fs::path odd = base_ / "bad\xFFname";
    auto node = find_node_runtime(odd);
    ASSERT_FALSE(node.ok());
    EXPECT_NE(node.error().find("bad\xEF\xBF\xBDname/node/bin/node and "), std::string::npos) << node.error();
}

}  // namespace
}  // namespace tavrel
