// Console lines from many threads at once come out whole, even when a line is
// longer than a pipe takes in one write.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include "base/console.h"

namespace {

#ifdef _WIN32
// The console writes through the standard handle, which follows descriptor 1.
int makePipe(int fds[2]) { return ::_pipe(fds, 1 << 16, _O_BINARY); }
int moveTo(int from, int to) {
    const int rc = ::_dup2(from, to);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    return rc == 0 ? to : -1;
}
long long readSome(int fd, char* buf, unsigned n) { return ::_read(fd, buf, n); }
int duplicate(int fd) { return ::_dup(fd); }
int closeFd(int fd) { return ::_close(fd); }
#else
int makePipe(int fds[2]) { return ::pipe(fds); }
int moveTo(int from, int to) { return ::dup2(from, to); }
long long readSome(int fd, char* buf, unsigned n) { return ::read(fd, buf, n); }
int duplicate(int fd) { return ::dup(fd); }
int closeFd(int fd) { return ::close(fd); }
#endif

}  // namespace

TEST(Console, LinesOfConcurrentOperationsNeverMix) {
    int pipe_fds[2];
    ASSERT_EQ(makePipe(pipe_fds), 0);
    const int saved = duplicate(1);
    ASSERT_EQ(moveTo(pipe_fds[1], 1), 1);
    closeFd(pipe_fds[1]);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (long long n; (n = readSome(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            const std::string value(100000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) base::console_line("提交订单信息：", value);
        });
    for (auto& w : writers) w.join();
    moveTo(saved, 1);
    closeFd(saved);
    reader.join();
    closeFd(pipe_fds[0]);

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
