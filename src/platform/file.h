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
// kept; other processes may read, write and delete it meanwhile. A link at
// its name, or anything there but a regular file, is not opened. Move-only.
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

    // Marks the file as in use for as long as this stays open: delete_unused_file,
    // in any process, then leaves it. Several may mark one file. False when the
    // mark could not be set (the file is then left to pruning like any other).
    bool mark_in_use() noexcept;

private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
    // Windows: a second handle, with the read access its lock needs.
    std::intptr_t mark_ = -1;
};

// Creates a new file holding exactly `bytes`; a file of that name already
// there is an error. When any write fails the file is deleted again, so a
// file is only left behind whole.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Gives the file `from` the name `to` in one step, replacing a file of that
// name: a reader sees the old file or the new one, never a mix.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Reads a regular file of at most `max_bytes` bytes (links followed). A FIFO,
// a device, a folder or a larger file is refused without waiting for a writer
// and without reading past the limit.
bool read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);
// Creates the file (mode 0644) or replaces what it holds, for a path that
// may lie in a folder other users can write to: a link as the last name, a
// folder, a FIFO or device, and a file of another user are refused rather
// than written through. Folders are not created. The error is for people.
Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes);
// Deletes a file; a folder is not deleted.
bool delete_file(const std::filesystem::path& path) noexcept;

enum class DeleteOutcome { deleted, in_use, failed };
// Deletes a file unless an open AppendFile of some process marks it as in
// use; a folder is not deleted. Where the mark cannot be looked at (a file
// that cannot be opened, for one), this is delete_file.
DeleteOutcome delete_unused_file(const std::filesystem::path& path) noexcept;

}  // namespace tavrel::platform
