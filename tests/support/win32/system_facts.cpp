#include "support/system_facts.h"

#include <winsock2.h>
#include <windows.h>

namespace tavrel::test {

int connection_refused_error() { return WSAECONNREFUSED; }

// SO_RCVTIMEO ends a receive with WSAETIMEDOUT.
int receive_timed_out_error() { return WSAETIMEDOUT; }

std::filesystem::path not_unicode_file_name() { return std::wstring{L'p', wchar_t(0xD800), L'q'}; }

UserDataVariables user_data_variables() {
    // The profile folder is taken as it is.
    return {"LOCALAPPDATA", "USERPROFILE", "C:\\xdg", "xdg", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local", {}};
}

// The C++ library makes no links here; the system makes them for users
// allowed to, or for every user in developer mode. Wine 8 says it made one
// and makes nothing, so the link is looked for.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return false;
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// No FIFO or device stands at an ordinary path here; a folder, which every
// system has, is one of the test's own cases.
std::vector<SpecialFile> special_files() { return {}; }

void release_waiting_reader(const std::filesystem::path&) {}

}  // namespace tavrel::test
