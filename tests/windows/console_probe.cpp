// Writes one narration line through the console output of the program, for
// tests/windows/console_output.sh. The argument says what standard output must
// be: "console" (the line then goes out under code page 437, which has no
// Chinese letters, so only Unicode output shows it) or "redirected".
#include <windows.h>

#include <cstring>

#include "base/console.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    if (console != (std::strcmp(argv[1], "console") == 0)) return 3;
    if (console) SetConsoleOutputCP(437);
    base::console_line("\xe8\xbd\xac\xe8\xb4\xa6", "ok \xe2\x9c\x93");  // "转账", "ok ✓"
    return 0;
}
