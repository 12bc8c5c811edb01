#include "desktoplog/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "desktoplog/data_dir.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

constexpr std::array<std::string_view, 10> kLanguages = {"en", "zh", "ja", "de", "fr",
                                                         "es", "ru", "pt", "ko", "he"};

bool read_whole(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

ShellPrefs parse_shell_prefs(std::string_view bytes) {
    ShellPrefs prefs;
    if (!platform::is_valid_utf8(bytes)) return prefs;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());

    // Strict RFC 8259: no comments, nothing after the value; an error makes
    // the whole value null.
    const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false, false);
    if (value.is_discarded() || !value.is_object()) return prefs;

    if (auto it = value.find("port"); it != value.end() && it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        if (n >= 1024 && n <= 65535) prefs.port = static_cast<std::uint16_t>(n);
    }
    if (auto it = value.find("tray"); it != value.end() && it->is_boolean()) prefs.tray = it->get<bool>();
    if (auto it = value.find("language"); it != value.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        for (auto code : kLanguages)
            if (text == code) prefs.language = std::string(code);
    }
    return prefs;
}

ShellPrefs load_shell_prefs() {
    std::string bytes;
    if (!read_whole(data_dir() / "shell-prefs.json", bytes)) return {};
    return parse_shell_prefs(bytes);
}

}  // namespace tavrel
