#include "batch/csv.h"

namespace batch {

bool CsvReader::next(CsvRecord& record) {
    if (pos_ >= text_.size()) return false;
    record.line = line_;
    record.cells.clear();
    record.unclosed_quote = false;
    std::string cell;
    bool quoted = false;   // inside the quoted part of the cell
    bool at_start = true;  // nothing of the cell read yet
    // Steps past a line break at pos_ (CRLF counts once); false when there is none.
    const auto line_break = [&] {
        if (text_[pos_] == '\r') {
            ++pos_;
            if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        } else if (text_[pos_] == '\n') {
            ++pos_;
        } else {
            return false;
        }
        ++line_;
        return true;
    };
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (quoted) {
            if (c == '"') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                    cell.push_back('"');
                    pos_ += 2;
                } else {
                    quoted = false;
                    ++pos_;
                }
                continue;
            }
            // A line break inside quotes is part of the cell, as written.
            const std::size_t at = pos_;
            if (line_break()) {
                cell.append(text_.substr(at, pos_ - at));
                continue;
            }
            cell.push_back(c);
            ++pos_;
            continue;
        }
        if (c == ',') {
            record.cells.push_back(std::move(cell));
            cell.clear();
            at_start = true;
            ++pos_;
            continue;
        }
        if (line_break()) {
            record.cells.push_back(std::move(cell));
            return true;
        }
        // A quote opens a quoted cell at its start only; elsewhere (ab"c) it
        // is a character of the cell, as spreadsheets read it.
        if (c == '"' && at_start) quoted = true;
        else cell.push_back(c);
        at_start = false;
        ++pos_;
    }
    record.unclosed_quote = quoted;
    record.cells.push_back(std::move(cell));
    return true;
}

bool is_blank(const CsvRecord& record) { return record.cells.size() == 1 && record.cells[0].empty(); }

}  // namespace batch
