// Console lines from many threads at once come out whole, even when a line is
// longer than a pipe takes in one write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/console.h"

TEST(Console, LinesOfConcurrentOperationsNeverMix) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(1);
    ASSERT_EQ(::dup2(pipe_fds[1], 1), 1);
    ::close(pipe_fds[1]);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            const std::string value(100000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) utils::console_line("提交订单信息：", value);
        });
    for (auto& w : writers) w.join();
    ::dup2(saved, 1);
    ::close(saved);
    reader.join();
    ::close(pipe_fds[0]);

    size_t lines = 0;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = got.substr(at, end - at);
        const std::string label = "提交订单信息： ";
        ASSERT_EQ(line.rfind(label, 0), 0u);
        const std::string value = line.substr(label.size());
        ASSERT_EQ(value.size(), 100000u);
        EXPECT_EQ(value.find_first_not_of(value[0]), std::string::npos) << "a line holds pieces of another";
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, 80u);
}
