// A scratch device root for one test: a fresh folder that SMTPMAIL_ROOT names while the object
// lives, with helpers to write and read files in it by device path ("\PermStore\v5Log.ini").
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

class ScratchRoot {
  public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    // The host folder.
    const std::string& path() const { return path_; }
    // The host path of a device path ("\a\b.ini" -> "<root>/a/b.ini") or of a relative one.
    std::string host(std::string_view devicePath) const;
    // Writes a file (creating its folders); returns its host path.
    std::string write(std::string_view devicePath, std::string_view content) const;
    // The whole content of a file, or "" when it cannot be read.
    std::string read(std::string_view devicePath) const;
    bool exists(std::string_view devicePath) const;

  private:
    std::string path_;
    std::string previous_; // SMTPMAIL_ROOT before, restored at the end
    bool hadPrevious_ = false;
};

// Reads a whole host file; "" when it cannot be read.
std::string ReadHostFile(const std::string& path);

} // namespace testing_support
