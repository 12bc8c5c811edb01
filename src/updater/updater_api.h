#pragma once
// What the update flow asks of the framework's updater plug-in: a builder
// that carries the configured settings, and the updater it builds with the
// release check, the download with its signature check, and the updater's
// own install. Every error text is the updater's display text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrel {

// A newer release as the release feed names it.
struct UpdateRelease {
    std::string version;          // the newer release's version text
    std::string current_version;  // the running application's version text
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;  // the minisign signature of the installer
};

class Updater {
public:
    virtual ~Updater() = default;

    // Nothing when no newer release exists.
    virtual Result<std::optional<UpdateRelease>> check() = 0;

    // Each chunk's length and the announced Content-Length (when readable)
    // before the chunk is stored; `on_end` once the stream has ended. The
    // bytes come back only after their signature matched the configured key.
    using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;
    virtual Result<std::vector<std::uint8_t>> download(const UpdateRelease& release, ChunkCallback on_chunk,
                                                       std::function<void()> on_end) = 0;

    // Verifies the bytes again and starts the installer the updater's own way.
    virtual Result<void> install(const UpdateRelease& release, std::span<const std::uint8_t> bytes) = 0;
};

// Carries the configured settings until the updater is built; one builder
// per check or install, nothing kept between them.
class UpdaterBuilder {
public:
    virtual ~UpdaterBuilder() = default;
    // Replaces the feed endpoints; refuses a URL that is not https unless the
    // settings allow an insecure transport.
    virtual Result<void> set_endpoints(std::vector<std::string> urls) = 0;
    virtual Result<std::unique_ptr<Updater>> build() = 0;
};

}  // namespace tavrel
