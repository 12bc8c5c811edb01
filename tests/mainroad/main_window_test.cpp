/*
 * Checks the main window's fixed attributes for a given port and which values of the
 * developer-tools environment setting turn the tools on. Each test calls the functions directly,
 * and no window is opened.
 */
#include <gtest/gtest.h>

#include "main/main_window_open.h"

namespace tavrel {
namespace {

TEST(MainWindow, AttributesOfTheMainWindow) {
    const auto attributes = main_window_attributes(47831, false);
    EXPECT_EQ(attributes.label, "main");
    EXPECT_EQ(attributes.url, "http://127.0.0.1:47831");
    EXPECT_EQ(attributes.title, "Tavrel");
    EXPECT_EQ(attributes.inner_width, 1440u);
    EXPECT_EQ(attributes.inner_height, 920u);
    EXPECT_EQ(attributes.min_inner_width, 900u);
    EXPECT_EQ(attributes.min_inner_height, 600u);
    EXPECT_FALSE(attributes.devtools);
    EXPECT_TRUE(main_window_attributes(1, true).devtools);
}

TEST(MainWindow, DeveloperToolsOnlyForTextThatTrimsToOne) {
    using State = platform::EnvValue::State;
    struct Case {
        const char* name;
        platform::EnvValue value;
        bool on;
    };
    // The cases pin down the rule. Text turns the tools on only when it is exactly "1" once
    // surrounding white space is cut off, including the multi-byte spaces of the case named for
    // them. "01", "true" and "1 1" stay off. An absent value is off, and so is a non-Unicode value
    // even though it starts with 1.
    const Case cases[] = {
        {"one", {State::text, "1"}, true},
        {"blanks around", {State::text, " 1 "}, true},
        {"tabs and line feed", {State::text, "\t1\n"}, true},
        {"unicode spaces", {State::text, "\xe3\x80\x80" "1\xc2\xa0"}, true},
        {"true", {State::text, "true"}, false},
        {"zero one", {State::text, "01"}, false},
        {"empty", {State::text, ""}, false},
        {"one one", {State::text, "1 1"}, false},
        {"unset", {State::absent, ""}, false},
        {"not unicode", {State::not_unicode, "1\xff"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(devtools_wanted(c.value), c.on);
    }
}

}  // namespace
}  // namespace tavrel
