#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <mutex>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng lives in bcryptprimitives.dll, which older systems and some
// compatibility layers do not have; BCryptGenRandom with the system's
// preferred generator is the documented alternative.
ProcessPrngFn process_prng() {
    static ProcessPrngFn fn = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module != nullptr)
            fn = reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
    });
    return fn;
}

}  // namespace

Result<void> system_random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (auto prng = process_prng()) {
        // Documented never to fail.
        prng(out.data(), out.size());
        return {};
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x10000000));
        const NTSTATUS status =
            BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return make_error("BCryptGenRandom failed with status 0x" + [status] {
            char hex[16];
            wsprintfA(hex, "%08lx", static_cast<unsigned long>(status));
            return std::string(hex);
        }());
        done += chunk;
    }
    return {};
}

}  // namespace tavrel::platform
