// The plug-ins whose work belongs to the window system: registered before
// the window back end is loaded, carried out by the back end's own plug-in
// of the same name once it is built.
#include "framework/plugins.h"

namespace tavrel {
namespace {

class BackendPlugin final : public Plugin {
public:
    explicit BackendPlugin(std::string name) : name_(std::move(name)) {}

    std::string name() const override { return name_; }

    Result<void> initialize(PluginHost& host) override {
        inner_ = host.make_backend_plugin(name_);
        if (!inner_) return make_error("the window back end has no " + name_ + " plug-in");
        return inner_->initialize(host);
    }

private:
    std::string name_;
    // Lives as long as this one: what it provided (a notifier) stays valid.
    std::unique_ptr<Plugin> inner_;
};

}  // namespace

std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<BackendPlugin>("shell"); }
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<BackendPlugin>("notification"); }

}  // namespace tavrel
