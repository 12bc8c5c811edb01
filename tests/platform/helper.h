#pragma once
// The test binary doubles as the child processes the tests start:
// `platform_tests --helper=NAME args...` runs one of these instead of tests.

#include <string>
#include <vector>

namespace helper {

// Listens on argv[1]:argv[2] (IPv6-only when argv[3] is "1", for an IPv6
// address), prints "listening" and its process id, and accepts until it is
// ended.
inline constexpr const char* kListenScript =
    "import os, socket, sys\n"
    "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
    "s = socket.socket(family)\n"
    "if family == socket.AF_INET6:\n"
    "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(len(sys.argv) > 3 and sys.argv[3] == '1'))\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "s.listen(8)\n"
    "print('listening', os.getpid(), flush=True)\n"
    "while True: s.accept()[0].close()\n";

// The path of this test binary.
std::string self_path();
// Ends the process with the helper's exit code, or returns when argv holds
// no helper switch.
void run_if_asked(int argc, char** argv);

// Waits up to about five seconds for the process to be gone (ended and, if
// it is no child of ours, reaped by its new parent or left as a zombie).
bool wait_gone(long pid);
bool alive(long pid);

}  // namespace helper
