#pragma once

namespace tavrel {

[[noreturn]] void run_app();

}  // namespace tavrel
