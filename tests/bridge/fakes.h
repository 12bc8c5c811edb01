#pragma once
// The application and the updater plug-in as the bridge and the update flow
// see them, with every outcome chosen by the test and every call recorded.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updater/shell_bridge.h"
#include "updater/update_state.h"
#include "updater/updater_api.h"

namespace tavrel::test {

// What the fake updater does; shared by every builder and updater it makes.
struct UpdaterScript {
    std::optional<std::string> builder_error;     // the plug-in cannot give a builder
    std::optional<std::string> endpoints_refusal;  // set_endpoints refuses
    std::optional<std::string> build_error;
    Result<std::optional<UpdateRelease>> check_result = std::optional<UpdateRelease>();
    std::vector<std::size_t> chunks;               // chunk lengths handed out
    std::optional<std::uint64_t> content_length;   // announced with each chunk
    std::optional<std::string> download_error;     // after the chunks, before the end
    std::optional<std::string> verify_error;       // after the end
    std::string payload = "#!/bin/sh\nexit 0\n";   // the downloaded bytes
    std::optional<std::string> install_error;
    std::function<void()> during_check;            // runs inside the check, before its result

    // Recorded.
    std::vector<std::vector<std::string>> endpoint_lists;
    int builds = 0;
    int installs = 0;
    std::vector<UpdateState> seen_after_chunk;
    std::optional<UpdateState> seen_after_end;
    UpdateStateHandle watch;  // the record the snapshots are taken of
};

class FakeUpdater final : public Updater {
public:
    explicit FakeUpdater(UpdaterScript& script) : script_(script) {}
    Result<std::optional<UpdateRelease>> check() override {
        if (script_.during_check) script_.during_check();
        return script_.check_result;
    }
    Result<std::vector<std::uint8_t>> download(const UpdateRelease&, ChunkCallback on_chunk,
                                               std::function<void()> on_end) override {
        for (const std::size_t length : script_.chunks) {
            on_chunk(length, script_.content_length);
            if (script_.watch) script_.seen_after_chunk.push_back(snapshot());
        }
        if (script_.download_error) return make_error(*script_.download_error);
        on_end();
        if (script_.watch) script_.seen_after_end = snapshot();
        if (script_.verify_error) return make_error(*script_.verify_error);
        return std::vector<std::uint8_t>(script_.payload.begin(), script_.payload.end());
    }
    Result<void> install(const UpdateRelease&, std::span<const std::uint8_t> bytes) override {
        ++script_.installs;
        if (std::string(bytes.begin(), bytes.end()) != script_.payload) return make_error("other bytes than downloaded");
        if (script_.install_error) return make_error(*script_.install_error);
        return {};
    }

private:
    UpdateState snapshot() {
        std::lock_guard guard(script_.watch->lock);
        return script_.watch->record;
    }
    UpdaterScript& script_;
};

class FakeBuilder final : public UpdaterBuilder {
public:
    explicit FakeBuilder(UpdaterScript& script) : script_(script) {}
    Result<void> set_endpoints(std::vector<std::string> urls) override {
        script_.endpoint_lists.push_back(urls);
        if (script_.endpoints_refusal) return make_error(*script_.endpoints_refusal);
        return {};
    }
    Result<std::unique_ptr<Updater>> build() override {
        ++script_.builds;
        if (script_.build_error) return make_error(*script_.build_error);
        return std::unique_ptr<Updater>(std::make_unique<FakeUpdater>(script_));
    }

private:
    UpdaterScript& script_;
};

class FakeWindow final : public BridgeWindow {
public:
    Result<bool> is_visible() override {
        journal.push_back("is_visible");
        if (visible_fails) return make_error("is_visible failed");
        return visible;
    }
    Result<bool> is_minimized() override {
        journal.push_back("is_minimized");
        if (minimized_fails) return make_error("is_minimized failed");
        return minimized;
    }
    Result<void> request_attention() override {
        journal.push_back("attention");
        if (attention_fails) return make_error("attention failed");
        return {};
    }
    bool visible = true, minimized = false;
    bool visible_fails = false, minimized_fails = false, attention_fails = false;
    std::vector<std::string> journal;
};

// The tasks a fake app was given. Each holds the app, so the list belongs
// to the test: an app that kept them would keep itself alive.
using SpawnedTasks = std::vector<std::function<void()>>;

class FakeBridgeApp final : public BridgeApp {
public:
    // Without a list, a spawned task is dropped unrun.
    explicit FakeBridgeApp(SpawnedTasks* tasks = nullptr) : tasks_(tasks) {}

    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override {
        if (script.builder_error) return make_error(*script.builder_error);
        return std::unique_ptr<UpdaterBuilder>(std::make_unique<FakeBuilder>(script));
    }
    std::string package_version() const override { return "0.2.19"; }
    std::shared_ptr<BridgeWindow> main_window() override { return window; }
    Result<void> notify(const std::string& title, const std::string& body) override {
        notifications.emplace_back(title, body);
        if (notify_error) return make_error(*notify_error);
        return {};
    }
    void exit(int code) override { exit_codes.push_back(code); }
    [[noreturn]] void restart() override { throw RestartRequested{}; }
    Result<void> spawn_task(std::function<void()> work) override {
        if (spawn_error) return make_error(*spawn_error);
        if (tasks_) tasks_->push_back(std::move(work));
        return {};
    }

    struct RestartRequested {};

    UpdaterScript script;
    std::shared_ptr<FakeWindow> window;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::optional<std::string> notify_error;
    std::optional<std::string> spawn_error;
    std::vector<int> exit_codes;

private:
    SpawnedTasks* tasks_;
};

// Sets an environment variable for the life of the object; restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder, removed with what it holds.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline UpdateRelease release(std::string version) {
    return UpdateRelease{.version = std::move(version),
                         .current_version = "0.2.19",
                         .notes = "Fixes",
                         .download_url = "https://127.0.0.1:1/installer",
                         .signature = "sig"};
}

}  // namespace tavrel::test
