#pragma once
// The plug-ins the application can register, and what each offers the
// program once the application is built.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tavrel {

class App;
class Plugin;

// The copy of the program that was started while this one runs.
struct SecondInstance {
    std::vector<std::string> args;  // the second copy's arguments, its program included
    std::string cwd;                // its working directory
};

class Notifier;
struct UpdaterConfig;
struct AppContext;

// What a plug-in has before the window back end is loaded.
class StartHost {
public:
    virtual ~StartHost() = default;
    virtual const AppContext& context() const = 0;
    // Ends the process with `code` at once (a second copy that handed over);
    // nothing of the window system exists yet.
    [[noreturn]] virtual void end_process(int code) = 0;
};

// What a plug-in needs while the application is built.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    virtual App& app() = 0;
    // Runs `work` on the event-loop thread once the loop runs; never blocks.
    virtual void post_to_loop(std::function<void()> work) = 0;
    // Runs `work` when the application ends or restarts, before the process goes.
    virtual void at_end(std::function<void()> work) = 0;
    virtual void provide_notifier(Notifier* notifier) = 0;
    virtual void provide_updater_config(UpdaterConfig config) = 0;
    // The window back end's own plug-in of that name (nullptr: none), for
    // the plug-ins whose work is the window system's.
    virtual std::unique_ptr<Plugin> make_backend_plugin(const std::string& name) = 0;
    // Ends the process with `code` at once, tearing the half-built
    // application down (a second copy that handed over).
    [[noreturn]] virtual void end_process(int code) = 0;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Runs first, in the order of registration, on the main thread, before
    // the window back end is loaded: for work that needs no window system.
    // An error fails the build.
    virtual Result<void> prepare(StartHost& host) { return {}; }
    // Runs while the application is built, in the order of registration, on
    // the event-loop thread. An error fails the build.
    virtual Result<void> initialize(PluginHost& host) = 0;
};

// The desktop notification service.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Shown when the notification service answered without an error.
    virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

// The updater's settings as the application context configures them.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    std::string windows_install_mode;
    bool insecure_transport_allowed = false;
    // A PEM file of trusted certificates for the feed and the download; empty
    // (as every shipped setting leaves it): the system's CA store.
    std::string ca_file;
};

// Reads the "updater" entry of the plug-in settings; every key is checked.
Result<UpdaterConfig> parse_updater_config(const nlohmann::json& settings);

class UpdaterBuilder;
// The updater plug-in's builder for an application of `current_version`.
Result<std::unique_ptr<UpdaterBuilder>> make_updater_builder(const UpdaterConfig& config,
                                                             std::string current_version);

// Plug-ins of the framework, in the form the application builder takes them.
// The shell and notification plug-ins are the window back end's, made when
// it is built.
std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(App&, const SecondInstance&)> on_second_instance);
std::unique_ptr<Plugin> shell_plugin();
std::unique_ptr<Plugin> updater_plugin();
std::unique_ptr<Plugin> notification_plugin();

}  // namespace tavrel
