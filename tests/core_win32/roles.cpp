#include "roles.h"

#include <windows.h>

#include <string>
#include <vector>

#include "main/self_test.h"
#include "platform/win32/wide.h"

namespace core_win32 {

namespace {

void print(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The private Node runtime: its version, or an App Host that ends soon
// after its start without answering anything.
[[noreturn]] void node(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "--version") {
        print("v24.12.0\n");
        ExitProcess(0);
    }
    Sleep(300);
    ExitProcess(1);
}

// The control component's Python running tavrel.py: its version line names
// the Python and the control folder; an engine is never downloaded.
[[noreturn]] void python(const std::vector<std::string>& args) {
    if (args.size() < 3) ExitProcess(2);
    const std::filesystem::path control = std::filesystem::path(tavrel::platform::win32::widen(args[1])).parent_path();
    if (args[2] == "--version") {
        print("tavrel control 0.2.19 on python 3.12.4 in " + tavrel::platform::win32::narrow(control.native()) + "\n");
        ExitProcess(0);
    }
    if (args[2] == "components") {
        print("{\"notice\": \"this build never downloads an engine\"}\n");
        ExitProcess(5);
    }
    ExitProcess(2);
}

}  // namespace

std::filesystem::path self_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

void run_role_if_asked() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(tavrel::platform::win32::narrow(argv[i]));
    LocalFree(argv);
    const std::wstring name = self_path().filename().native();
    if (_wcsicmp(name.c_str(), L"node.exe") == 0) node(args);
    if (_wcsicmp(name.c_str(), L"python.exe") == 0) python(args);
    if (args.size() == 3 && args[1] == "--helper=self-test") ExitProcess(static_cast<UINT>(tavrel::run_self_test(args[2])));
}

}  // namespace core_win32
