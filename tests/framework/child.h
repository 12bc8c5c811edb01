#pragma once
// A child process of the test: this test binary again in a helper mode.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

struct ChildOptions {
    std::string program;                   // empty: this test binary
    std::vector<std::string> args;         // after the program
    std::string cwd;                       // empty: the test's own
    std::vector<std::string> unset_env;    // variables removed for the child
    std::vector<std::pair<std::string, std::string>> set_env;
    bool capture_output = false;
};

class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();  // kills the child when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // The exit code (128 + signal for a death by signal), or nothing after the limit.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    bool running();
    void signal(int number);
    std::string output() const { return output_; }

private:
    void drain();
    int pid_ = -1;
    int out_fd_ = -1;
    std::optional<int> status_;
    std::string output_;
};

std::string self_path();
std::string read_text(const std::string& path);
// Waits until `path` exists and holds `needle` (any content when empty).
bool wait_for_file(const std::string& path, const std::string& needle, std::chrono::milliseconds limit);

}  // namespace tavrel::test
