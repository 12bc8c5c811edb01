/*
 * TempFolder makes a fresh, uniquely named directory under the system temporary folder and throws
 * if that fails. On destruction it deletes the directory recursively and ignores errors.
 */
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "fakes.h"

namespace tavrel::test {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-bridge-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tavrel::test
