#pragma once
// What the shell's web view shows, asked of the web engine's own debugging
// endpoint (QTWEBENGINE_REMOTE_DEBUGGING, set for the test's shell only):
// the page's address, and the value of a script run in the page.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavrel::test {

class PageProbe {
public:
    PageProbe() = default;
    // On a free loopback port other than the App Host's `host_port`: two
    // ports picked one after the other can be the same.
    static PageProbe beside(std::uint16_t host_port);

    // The variable that opens the endpoint on this probe's port.
    std::pair<std::string, std::string> env() const;

    // The address of the first page, or empty text when none can be read.
    std::string address() const;
    // The value the page gives for `expression` (a promise's once settled),
    // as JSON text; nothing when
    // the page cannot be reached or does not answer within `limit`.
    std::optional<std::string> evaluate(const std::string& expression,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    explicit PageProbe(std::uint16_t port) : port_(port) {}

    std::uint16_t port_ = 0;
};

}  // namespace tavrel::test
