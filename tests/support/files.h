#pragma once
// Scratch directories for tests, and whole files read and written.
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh directory under the system's temp directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a name inside the directory.
    std::string file(std::string_view name) const { return (path_ / name).string(); }
    // Writes a file at a relative path, making the directories on the way.
    void write(std::string_view relative, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::filesystem::path& to);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::filesystem::path previous_;
};

// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's contents; throws std::runtime_error when it cannot be written.
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace support
