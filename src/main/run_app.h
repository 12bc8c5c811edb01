#pragma once
// Builds the application and runs its event loop; never returns.

namespace tavrel {

[[noreturn]] void run_app();

}  // namespace tavrel
