#pragma once
// A file's bytes as UTF-8 text, in the encodings Excel writes a CSV in:
// UTF-8 with or without a byte-order mark, else GB18030; anything else, and
// a file that is binary, too large or empty, refused with its cause.
#include <string>
#include <string_view>

namespace batch {

struct Decoded {
    std::string text;                  // UTF-8, without the byte-order mark
    std::string encoding;              // "UTF-8", "UTF-8 with BOM", "GB18030"; "" when refused
    std::string refusal_code, zh, en;  // why the file was refused
};

Decoded decode_file(std::string_view bytes);

}  // namespace batch
