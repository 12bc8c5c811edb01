#pragma once
// Generated sources are written to a temporary file that replaces the output
// only when the content changed, so an unchanged table recompiles nothing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::tools {

inline bool write_if_changed(const std::filesystem::path& out, const std::string& content, std::string& error) {
    {
        std::ifstream old(out, std::ios::binary);
        if (old) {
            const std::string current{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
            if (current == content) return true;
        }
    }
    std::error_code ec;
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
    std::filesystem::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        f.flush();
        if (!f) {
            error = "cannot write " + tmp.string();
            return false;
        }
    }
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        error = "cannot replace " + out.string() + ": " + ec.message();
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

// A C++ string literal of arbitrary bytes. Octal escapes always take three
// digits, so a following digit can never be read as part of the escape.
inline void append_literal(std::string& out, std::string_view bytes, std::size_t indent = 4) {
    constexpr std::size_t width = 96;
    std::string line;
    const auto flush = [&] {
        out.append(indent, ' ');
        out += '"';
        out += line;
        out += "\"\n";
        line.clear();
    };
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            line += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            line += esc;
        }
        if (line.size() >= width) flush();
    }
    if (!line.empty() || bytes.empty()) flush();
}

// Text for a line comment. A control byte could end the line early and a
// backslash at its end would continue the comment onto the next line; those,
// and '?' for the old trigraphs, are written as \xNN, so no name can
// reach the code around the comment.
inline void append_comment_text(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '?') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
}

}  // namespace tavrel::tools
