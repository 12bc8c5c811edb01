/*
 * Finds the App Host's files and builds the command that starts it under Node. locate_host_files
 * picks the host folder under the resource root or beside it, then checks that its entry script
 * and built UI exist. host_command turns those paths and the launch settings into a program,
 * argument, working folder, standard streams and environment.
 */
#include "main/host_launch.h"

#include "main/installed_layout.h"
#include "main/resource_root.h"
#include "platform/display_path.h"
#include "platform/path_text.h"

namespace tavrel {

Result<HostFiles> locate_host_files(const std::filesystem::path& root) {
    HostFiles files;
    // When host_entry_under(root) does not exist, the host folder beside the root is taken
    // unchecked; the entry check below then reports the path there.
    files.host_dir = path_exists(host_entry_under(root)) ? root / "host" : root / ".." / "host";
    files.entry = files.host_dir / "server" / "index.mjs";
    if (!path_exists(files.entry)) {
        return make_error("the App Host entry is missing at " + platform::display_path(files.entry));
    }
    files.dist = files.host_dir / "dist";
    if (!path_exists(files.dist)) {
        return make_error("the built UI is missing at " + platform::display_path(files.dist) +
                          "; run \"npm --prefix host run build\"");
    }
    return files;
}

platform::Command host_command(const HostLaunch& launch) {
    platform::Command command;
    command.program = launch.node;
    // The entry script's path, as UTF-8 text, is the only argument given to the program.
    command.args = {platform::path_to_utf8(launch.files.entry)};
    command.current_dir = launch.files.host_dir;

    command.set_env("TAVREL_PORT", std::to_string(launch.port));
    command.set_env("TAVREL_DIST", platform::path_to_utf8(launch.files.dist));
    command.set_env("NODE_ENV", "production");
    command.set_env("TAVREL_PACKAGED", "1");
    command.set_env("TAVREL_REAL_ENGINE", "1");
    command.set_env("TAVREL_EXIT_WITH_PARENT", "1");
    command.set_env("TAVREL_BIND", "127.0.0.1");
    command.set_env("TAVREL_SHUTDOWN_TOKEN", launch.shutdown_token);

    // Standard input is the null device, while output and errors go to this process's own streams.
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::inherit;
    command.stderr_mode = platform::StdioMode::inherit;

    apply_control_env(command, launch.root);

    if (launch.port_notice) command.set_env("TAVREL_PORT_NOTICE", *launch.port_notice);
    if (launch.server_url) command.set_env("TAVREL_SERVER_URL", *launch.server_url);
    command.set_env("TAVREL_UI_MODE", "window");

    command.set_env("TAVREL_APP_VERSION", launch.app_version);
    // The bridge address and token are passed only when a bridge is given; otherwise neither
    // variable is set.
    if (launch.bridge) {
        command.set_env("TAVREL_SHELL_BRIDGE", launch.bridge->address);
        command.set_env("TAVREL_SHELL_TOKEN", launch.bridge->token);
    }
    return command;
}

}  // namespace tavrel
