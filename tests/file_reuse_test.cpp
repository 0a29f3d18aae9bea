// Reusing a descriptor between requests must never serve anything other than
// what the path names at that moment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/file_info.h"
#include "support/files.h"

namespace {

std::string read_all(platform::InputFile& f) {
    std::string out(f.info().size, '\0');
    long long got = f.read_at(0, out.data(), out.size());
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

void put(const std::filesystem::path& p, const std::string& text) { support::writeFile(p.string(), text); }

std::string served(const std::filesystem::path& p, int* err = nullptr) {
    platform::InputFile f;
    int e = f.open_reusing(p.string());
    if (err) *err = e;
    return e == 0 ? read_all(f) : "";
}

TEST(DescriptorReuse, FollowsEveryChangeOfThePath) {
    support::TempDir dir;
    auto p = dir.path() / "app.js";
    put(p, "one");
    EXPECT_EQ(served(p), "one");
    EXPECT_EQ(served(p), "one");  // from the kept descriptor

    put(p, "two");  // rewritten in place, same size
    EXPECT_EQ(served(p), "two");

    put(dir.path() / "next.js", "three!");
    std::filesystem::rename(dir.path() / "next.js", p);  // replaced by another file
    EXPECT_EQ(served(p), "three!");

    std::filesystem::remove(p);
    int err = 0;
    EXPECT_EQ(served(p, &err), "");
    EXPECT_EQ(err, ENOENT);

    put(p, "back");
    EXPECT_EQ(served(p), "back");
    std::filesystem::create_directory(dir.path() / "d");
    EXPECT_EQ(served(dir.path() / "d", &err), "");
    EXPECT_EQ(err, EACCES);  // not a regular file
}

TEST(DescriptorReuse, ManyFilesOnOneThread) {
    support::TempDir dir;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 40; ++i) {
            auto p = dir.path() / ("f" + std::to_string(i));
            if (round == 0) put(p, "file " + std::to_string(i));
            EXPECT_EQ(served(p), "file " + std::to_string(i));
        }
}

}  // namespace
