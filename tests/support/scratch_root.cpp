/*
 * Gives a test its own temporary folder and points SMTPMAIL_ROOT at it until the destructor puts
 * the variable back and deletes the folder. write(), read() and exists() all map their path
 * through host(). The variable is process-wide, so objects whose lifetimes overlap must be
 * destroyed in reverse order of creation.
 */
#include "support/scratch_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

ScratchRoot::ScratchRoot() {
    std::string pattern = (fs::temp_directory_path() / "smtpmail-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv("SMTPMAIL_ROOT")) {
        // Copied because setenv() below may invalidate the pointer from getenv(). hadPrevious_
        // tells a variable that was set to nothing from one that was unset.
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("SMTPMAIL_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
    if (hadPrevious_)
        setenv("SMTPMAIL_ROOT", previous_.c_str(), 1);
    else
        unsetenv("SMTPMAIL_ROOT");
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

std::string ScratchRoot::host(std::string_view devicePath) const {
    std::string relative(devicePath);
    for (char& c : relative)
        if (c == '\\')
            c = '/';
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return path_ + "/" + relative;
}

std::string ScratchRoot::write(std::string_view devicePath, std::string_view content) const {
    const std::string file = host(devicePath);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::string ScratchRoot::read(std::string_view devicePath) const {
    return ReadHostFile(host(devicePath));
}

bool ScratchRoot::exists(std::string_view devicePath) const {
    return fs::exists(host(devicePath));
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace testing_support
