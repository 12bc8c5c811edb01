// The core's tests under Wine. The program doubles as the helper children
// of the main road's tests (`--helper=NAME`) and as the programs of an
// installed layout (roles.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mainroad/helpers.h"
#include "platform/win32/wide.h"
#include "platform_win32/verdict.h"
#include "roles.h"

int main() {
    core_win32::run_role_if_asked();
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(tavrel::platform::win32::narrow(wide[i]));
    LocalFree(wide);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (int i = 1; i < count; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--helper="))
            return tavrel::test::run_helper(arg.substr(9), count - i - 1, argv.data() + i + 1);
    }
    tavrel::test::remember_self(argv[0]);
    testing::InitGoogleTest(&count, argv.data());
    return helper::run_all_tests();
}
