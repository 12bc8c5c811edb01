/*
 * Gives the not-yet-built application its resource folder: the executable's parent, or the error
 * from finding it.
 */
#include "framework/app_start.h"

#include "platform/self_process.h"

namespace tavrel {

Result<std::filesystem::path> AppStart::resource_dir() const {
    auto executable = platform::own_executable();
    if (!executable) return make_error(executable.error());
    return executable->parent_path();
}

}  // namespace tavrel
