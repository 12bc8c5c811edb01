#include "framework/app_builder.h"

namespace tavrel {

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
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

Result<std::unique_ptr<BuiltApp>> AppBuilder::build(AppContext context) {
    return build_desktop_app(AppParts{std::move(context), std::move(settings_), state_, std::move(plugins_),
                                      std::move(setup_), std::move(window_handler_)});
}

}  // namespace tavrel
