#pragma once
// The few file operations of the desktop log, the crash files and the
// preferences, with the sharing and the single-write guarantees they need.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

// A file opened for appending only, created when missing, what it holds
// kept; other processes may read, write and delete it meanwhile. Move-only.
class AppendFile {
public:
    static std::optional<AppendFile> open(const std::filesystem::path& path);
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Appends the parts, in order, with one write call; a short write is
    // completed with further calls. False when a write failed. Allocates
    // nothing, so a crashing thread can use it.
    bool write_all(std::span<const std::string_view> parts) noexcept;

private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// Creates the file or replaces what a file of that name holds.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the file (mode 0644) or replaces what it holds, for a path that
// may lie in a folder other users can write to: a link as the last name, a
// folder, a FIFO or device, and a file of another user are refused rather
// than written through. Folders are not created. The error is for people.
Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes);
// Reads the whole file; others may write or delete it meanwhile.
bool read_whole_file(const std::filesystem::path& path, std::string& out);
// Deletes a file; a folder is not deleted.
bool delete_file(const std::filesystem::path& path) noexcept;

}  // namespace tavrel::platform
