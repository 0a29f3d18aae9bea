// Reading a file whole, in both of the ways the program opens files: pages
// (regular files only) and the key store, certificates and CA file (whatever
// the system opens).
#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using platform::FileKinds;

// A name given as UTF-8 bytes, made on disk in the system's own form.
fs::path native(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

void make(const std::string& utf8_name, const std::string& bytes) {
    std::ofstream out(native(utf8_name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << "cannot write " << utf8_name;
}

class WholeFile : public testing::Test {
protected:
    support::TempDir dir_;
    support::ScopedChdir cd_{dir_.path()};
};

TEST_F(WholeFile, ReadsEveryByteWhateverTheName) {
    std::string bytes(100 * 1024 + 3, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const std::string names[] = {
        "store.p12",
        "\xE5\xAF\x86\xE9\x92\xA5 \xE2\x84\x96"
        "1.p12",  // "密钥 №1.p12": UTF-8, as paths are everywhere here
    };
    for (const std::string& name : names) {
        make(name, bytes);
        for (FileKinds kinds : {FileKinds::regular, FileKinds::any}) {
            const platform::WholeFile file = platform::read_whole_file(name, kinds);
            EXPECT_FALSE(file.error.has_value()) << name << ": " << file.error.value_or("");
            EXPECT_TRUE(file.bytes == bytes) << name << ": " << file.bytes.size() << " bytes read";
        }
    }
    make("empty.pem", "");
    const platform::WholeFile empty = platform::read_whole_file("empty.pem", FileKinds::any);
    EXPECT_FALSE(empty.error.has_value());
    EXPECT_EQ(empty.bytes, "");
}

TEST_F(WholeFile, FailuresNameTheStepAndTheReason) {
    fs::create_directory("folder.pem");
    const struct {
        const char* path;
        FileKinds kinds;
        const char* error;
    } cases[] = {
        {"missing.pem", FileKinds::regular, "open missing.pem: no such file or directory"},
        {"missing.pem", FileKinds::any, "open missing.pem: no such file or directory"},
        {"nowhere/missing.pem", FileKinds::any, "open nowhere/missing.pem: no such file or directory"},
        {"\xFFmissing.pem", FileKinds::any, "open \xFFmissing.pem: no such file or directory"},  // not UTF-8
        {"\xFFmissing.pem", FileKinds::regular, "open \xFFmissing.pem: no such file or directory"},
        {"folder.pem", FileKinds::regular, "open folder.pem: permission denied"},
#ifdef _WIN32
        // Windows refuses to open a folder as a file at all.
        {"folder.pem", FileKinds::any, "open folder.pem: permission denied"},
#else
        {"folder.pem", FileKinds::any, "read folder.pem: is a directory"},
#endif
    };
    for (const auto& c : cases) {
        const platform::WholeFile file = platform::read_whole_file(c.path, c.kinds);
        EXPECT_EQ(file.error.value_or("(none)"), c.error) << c.path;
        EXPECT_EQ(file.bytes, "") << c.path;
    }
}

}  // namespace
