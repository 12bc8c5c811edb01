#include "platform/os_version.h"

namespace tavrel::platform {

std::string kernel_version_numbers(std::string_view release) {
    std::string out;
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        std::string digits;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') digits += release[i++];
        if (digits.empty()) {
            if (part == 0) return {};
            digits = "0";
        } else {
            // Leading zeros are dropped, as a number's decimal form has none.
            const auto nz = digits.find_first_not_of('0');
            digits = nz == std::string::npos ? "0" : digits.substr(nz);
        }
        if (part > 0) out += '.';
        out += digits;
        // Only a "." directly followed by a digit goes on to the next number.
        if (i + 1 < release.size() && release[i] == '.' && release[i + 1] >= '0' && release[i + 1] <= '9') {
            ++i;
        } else {
            for (int rest = part + 1; rest < 3; ++rest) out += ".0";
            return out;
        }
    }
    return out;
}

}  // namespace tavrel::platform
