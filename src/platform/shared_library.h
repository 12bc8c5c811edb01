#pragma once
// A library loaded while the program runs, for what only some runs need.
// It stays loaded for the rest of the process: what it started (threads,
// global state) may outlive any one user.

#include <filesystem>
#include <string>
#include <utility>

#include "platform/result.h"

namespace tavrel::platform {

class LoadedLibrary {
public:
    // By file name, found where the system looks for libraries; never in the
    // current folder.
    static Result<LoadedLibrary> load(const std::string& file_name);
    // By its full path alone, never found by a search; a path that is not
    // absolute is refused. What the library needs in turn comes from beside
    // it or from where the system keeps its own libraries.
    static Result<LoadedLibrary> load_file(const std::filesystem::path& path);

    Result<void*> symbol(const char* name) const;
    const std::string& file_name() const { return file_name_; }

private:
    LoadedLibrary(void* handle, std::string file_name) : handle_(handle), file_name_(std::move(file_name)) {}

    void* handle_;
    std::string file_name_;
};

}  // namespace tavrel::platform
