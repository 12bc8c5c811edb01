#pragma once
// The application before its window back end is loaded: what the program may
// start while the back end's libraries load (child processes, listeners,
// threads), and how such work reaches the application once it is built.

#include <filesystem>
#include <future>
#include <memory>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "platform/result.h"

namespace tavrel {

class AppStart {
public:
    AppStart(const AppContext& context, std::shared_ptr<ManagedState> state, std::shared_future<AppHandle> app)
        : context_(context), state_(std::move(state)), app_(std::move(app)) {}

    const AppContext& context() const { return context_; }
    ManagedState& state() { return *state_; }
    // The folder that holds the running executable, as App::resource_dir.
    Result<std::filesystem::path> resource_dir() const;
    // The application once its build has ended: the built application, or
    // nothing when the build failed. Waiting on it from the main thread
    // before the build has ended never ends.
    std::shared_future<AppHandle> app_when_built() const { return app_; }

private:
    const AppContext& context_;
    std::shared_ptr<ManagedState> state_;
    std::shared_future<AppHandle> app_;
};

}  // namespace tavrel
