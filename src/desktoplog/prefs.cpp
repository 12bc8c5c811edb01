#include "desktoplog/prefs.h"

#include <array>
#include <nlohmann/json.hpp>

#include "desktoplog/data_dir.h"
#include "platform/file.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

constexpr std::array<std::string_view, 10> kLanguages = {"en", "zh", "ja", "de", "fr",
                                                         "es", "ru", "pt", "ko", "he"};

// Far more than three keys need; a bigger file is damage, not preferences.
constexpr std::size_t kMaxPrefsFileSize = 1024 * 1024;

}  // namespace

ShellPrefs parse_shell_prefs(std::string_view bytes) {
    ShellPrefs prefs;
    if (!platform::is_valid_utf8(bytes)) return prefs;
    // JSON allows no raw NUL anywhere; a parser that stops at one would take
    // the text before it as the whole file.
    if (bytes.find('\0') != std::string_view::npos) return prefs;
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
    if (!platform::read_regular_file(held_data_dir() / "shell-prefs.json", kMaxPrefsFileSize, bytes)) return {};
    return parse_shell_prefs(bytes);
}

}  // namespace tavrel
