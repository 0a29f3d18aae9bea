#pragma once
// Reading a file whole: a page at every request, the key store and the
// certificates at each use, the CA file and the system's MIME tables.
#include <optional>
#include <string>

#include "platform/file_info.h"

namespace platform {

// Which files read_whole_file opens.
enum class FileKinds {
    // Regular files only: a directory, FIFO or device is refused at the open
    // as EACCES ("permission denied"), so it can never block the reader.
    regular,
    // Whatever the system opens: a directory then fails at the read ("is a
    // directory"; on Windows already at the open, "permission denied"), and a
    // FIFO waits for its writer.
    any,
};

struct WholeFile {
    std::string bytes;  // the contents; after a read error, what was read before it
    // "open <path>: <reason>" or "read <path>: <reason>"; none once the file was read to its end.
    std::optional<std::string> error;
    // The opened file's own facts as it was opened (FileKinds::regular only;
    // err is set otherwise).
    FileInfo info;
};

// Reads to the end of the file, also when it has grown or shrunk since it was opened.
WholeFile read_whole_file(const std::string& path, FileKinds kinds);

}  // namespace platform
