/*
 * Builds the application in a fixed order: session-end watching, a display check, each plug-in's
 * prepare, the prestart hook, then the window back end, which creates the event loop from the
 * moved parts. A promise bridges the prestart hook and the finished build. Once the hook has run,
 * both returns give it a value: the built application, or nullptr when loading or building failed.
 * Any work the hook starts that waits on it therefore wakes on either outcome.
 */
#include "framework/app_builder.h"

#include <future>

#include "framework/display_probe.h"
#include "framework/session_end.h"
#include "framework/window_backend.h"
#include "platform/fail_fast.h"

namespace tavrel {
namespace {

// The host given to each plug-in's prepare. It keeps a reference to build's own context, which is
// later moved into the parts, so it is used only in the prepare loop.
class PreparingHost final : public StartHost {
public:
    explicit PreparingHost(const AppContext& context) : context_(context) {}
    const AppContext& context() const override { return context_; }
    [[noreturn]] void end_process(int code) override { platform::exit_process(code); }

private:
    const AppContext& context_;
};

}  // namespace

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::prestart(PrestartHook hook) {
    prestart_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::settings(AppSettings settings) {
    settings_ = std::move(settings);
    return *this;
}

AppBuilder& AppBuilder::backend(WindowBackend backend) {
    backend_ = backend;
    return *this;
}

Result<std::unique_ptr<BuiltApp>> AppBuilder::build(AppContext context) {
    watch_session_end();
    // The toolkit would end the process where it cannot open its display;
    // asked first, a second copy without one fails as a first one does.
    if (auto display = probe_display(); !display) return make_error(display.error());
    // Plug-ins are prepared in their order; the first one that fails ends the build, and the ones
    // after it are never prepared.
    PreparingHost host(context);
    for (auto& plugin : plugins_) {
        if (auto ready = plugin->prepare(host); !ready)
            return make_error("the " + plugin->name() + " plug-in could not start: " + ready.error());
    }

    // Shared with the prestart hook as a future; it is created only after every early return, so
    // no error before this point leaves it unset.
    std::promise<AppHandle> built_app;
    if (prestart_) {
        AppStart start(context, state_, built_app.get_future().share());
        prestart_(start);
    }
    WindowBackend backend = backend_;
    if (backend == nullptr) {
        auto loaded = load_window_backend();
        if (!loaded) {
            // Without a value here, prestart work waiting for the application would wait for ever.
            built_app.set_value(nullptr);
            return make_error(loaded.error());
        }
        backend = *loaded;
    }
    auto built = backend(AppParts{std::move(context), std::move(settings_), state_, std::move(plugins_),
                                  std::move(setup_), std::move(window_handler_)});
    // A failed build also answers nullptr, so waiters learn the build ended without an
    // application.
    built_app.set_value(built ? (*built)->app().handle() : nullptr);
    return built;
}

}  // namespace tavrel
