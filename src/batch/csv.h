#pragma once
// A CSV text read as RFC 4180 writes it: cells between commas, a quoted cell
// may hold commas, doubled quotes and line breaks; records end at CRLF, LF
// or a lone CR. Cells are kept exactly as written (a leading "=" is text).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace batch {

struct CsvRecord {
    int line = 0;  // the line the record starts on, from 1
    std::vector<std::string> cells;
    bool unclosed_quote = false;  // a quoted cell ran to the end of the text
};

// The reader's position in a text, a record at a time: the caller stops
// whenever it has read enough (a bound, a refusal).
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}

    // The next record, or false at the end of the text.
    bool next(CsvRecord& record);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// A record of one empty cell: an empty line, skipped as no row.
bool is_blank(const CsvRecord& record);

}  // namespace batch
