#include "batch/check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "batch/columns.h"
#include "batch/csv.h"
#include "batch/decode.h"
#include "batch/fields.h"
#include "batch/money.h"

namespace batch {

namespace {

void refuse(Checked& out, std::string code, std::string zh, std::string en) {
    out = Checked();
    out.refusal = zh + " " + en;
    out.refusal_code = std::move(code);
    out.refusal_zh = std::move(zh);
    out.refusal_en = std::move(en);
}

std::string list_names(const std::vector<Field>& fields) {
    std::string out;
    for (Field f : fields) out += (out.empty() ? "" : ", ") + bilingual_name(f);
    return out;
}

std::string template_header() {
    std::string out;
    for (const FieldName& n : kFieldNames) out += (out.empty() ? "" : ", ") + bilingual_name(n.field);
    return out;
}

// The findings of one row, named by the file's header for each column.
struct RowFindings {
    std::vector<Finding>& findings;
    int line;
    bool error = false;

    void add(std::string column, std::string code, std::string zh, std::string en) {
        findings.push_back({false, line, std::move(column), std::move(code), std::move(zh), std::move(en)});
        error = true;
    }
};

// An id as the form reads it: trimmed; required unless it may be left out,
// no control characters, at most 64 characters. Whether it passed.
bool check_id(RowFindings& rf, const std::string& column, const std::string& value, bool required) {
    if (value.empty()) {
        if (!required) return true;
        rf.add(column, "required", column + " 为必填项，此行为空", column + " is required and is empty on this row");
        return false;
    }
    if (has_control(value)) {
        rf.add(column, "control", column + " 含有控制字符或不可见的格式字符",
               column + " holds a control or invisible formatting character");
        return false;
    }
    if (form_length(value) > kIdMaxLength) {
        rf.add(column, "length", column + " 超过 64 个字符", column + " is longer than 64 characters");
        return false;
    }
    return true;
}

bool check_amount(RowFindings& rf, const std::string& column, const std::string& typed, std::string& amount) {
    amount = normalise_amount(typed);
    if (amount.empty()) {
        rf.add(column, "required", column + " 为必填项，此行为空", column + " is required and is empty on this row");
        return false;
    }
    if (has_control(amount)) {
        rf.add(column, "control", column + " 含有控制字符或不可见的格式字符",
               column + " holds a control or invisible formatting character");
        return false;
    }
    if (!amount_well_formed(amount)) {
        rf.add(column, "amount", "金额格式不对：以元为单位，最多两位小数，如 100.00",
               "the amount is not a decimal in yuan with at most two places, e.g. 100.00");
        return false;
    }
    if (!amount_positive(amount)) {
        rf.add(column, "amount", "金额须大于零", "the amount must be above zero");
        return false;
    }
    return true;
}

bool check_currency(RowFindings& rf, const std::string& column, const std::string& typed, std::string& currency) {
    currency = normalise_currency(typed);
    if (currency.empty()) {
        rf.add(column, "required", column + " 为必填项，此行为空", column + " is required and is empty on this row");
        return false;
    }
    if (!currency_well_formed(currency)) {
        rf.add(column, "currency", "币种须为三位字母的代码，如 CNY", "the currency must be three letters, e.g. CNY");
        return false;
    }
    return true;
}

bool check_remark(RowFindings& rf, const std::string& column, const std::string& remark) {
    if (has_control(remark)) {
        rf.add(column, "control", column + " 含有控制字符（如换行）或不可见的格式字符",
               column + " holds a control character (a line break, say) or an invisible formatting one");
        return false;
    }
    if (form_length(remark) > kRemarkMaxLength) {
        rf.add(column, "length", column + " 超过 200 个字符", column + " is longer than 200 characters");
        return false;
    }
    return true;
}

// What the checks of one row found valid, for the duplicate checks and the totals.
struct RowState {
    bool error = false;
    bool request_ok = false, merchant_ok = false, receiver_ok = false, amount_ok = false, currency_ok = false;
};

struct Reader {
    const Columns& columns;
    const std::vector<std::string>& header;
    const RunDefaults& defaults;
    bool merchant_from_run;  // no merchantId column: the run's, checked once at the header
    bool partner_from_run;

    std::string cell(const CsvRecord& rec, Field f) const {
        const std::optional<std::size_t> at = columns.of(f);
        return at && *at < rec.cells.size() ? rec.cells[*at] : std::string();
    }
    std::string column(Field f) const {
        const std::optional<std::size_t> at = columns.of(f);
        return at ? std::string(trim_spaces(header[*at])) : std::string(name_of(f).en);
    }

    RowState read(const CsvRecord& rec, std::vector<Finding>& findings, Row& row) const {
        RowFindings rf{findings, rec.line};
        RowState st;
        row.line = rec.line;
        row.cells = rec.cells;
        if (rec.unclosed_quote)
            rf.add("", "quote", "引号没有闭合：此行起直到文件末尾都被读成一个单元格",
                   "a quote is never closed: everything from this row to the end of the file reads as one cell");
        if (rec.cells.size() > header.size()) {
            const bool extra = std::any_of(rec.cells.begin() + static_cast<std::ptrdiff_t>(header.size()),
                                           rec.cells.end(), [](const std::string& c) { return !c.empty(); });
            if (extra)
                rf.add("", "columns", "此行的单元格比表头多", "the row has more cells than the header has columns");
        }
        row.receiver_id = std::string(trim_spaces(cell(rec, Field::receiver_id)));
        st.receiver_ok = check_id(rf, column(Field::receiver_id), row.receiver_id, true);
        st.amount_ok = check_amount(rf, column(Field::amount), cell(rec, Field::amount), row.amount);
        st.currency_ok = check_currency(rf, column(Field::currency), cell(rec, Field::currency), row.currency);
        row.remark = cell(rec, Field::remark);
        check_remark(rf, column(Field::remark), row.remark);
        row.request_id = std::string(trim_spaces(cell(rec, Field::request_id)));
        st.request_ok = check_id(rf, column(Field::request_id), row.request_id, false) && !row.request_id.empty();
        row.merchant_id = std::string(trim_spaces(cell(rec, Field::merchant_id)));
        if (row.merchant_id.empty()) row.merchant_id = std::string(trim_spaces(defaults.merchant_id));
        st.merchant_ok = merchant_from_run ? !row.merchant_id.empty()
                                           : check_id(rf, column(Field::merchant_id), row.merchant_id, true);
        row.partner_id = std::string(trim_spaces(cell(rec, Field::partner_id)));
        if (row.partner_id.empty()) row.partner_id = std::string(trim_spaces(defaults.partner_id));
        if (!partner_from_run) check_id(rf, column(Field::partner_id), row.partner_id, true);
        st.error = rf.error;
        return st;
    }
};

// The run's own merchant or partner id, when the file has no column for it.
void check_run_id(std::vector<Finding>& findings, int header_line, Field f, const std::string& value,
                  std::string_view zh_name) {
    RowFindings rf{findings, header_line};
    const std::string column(name_of(f).en);
    if (value.empty()) {
        rf.add(column, "required", "文件没有" + std::string(zh_name) + "一列，请为本批选择" + std::string(zh_name),
               "the file has no " + column + " column: choose one for the run");
        return;
    }
    check_id(rf, column, value, true);
}

void check_duplicates(const std::vector<Row>& rows, const std::vector<RowState>& states,
                      const std::string& request_column, std::vector<Finding>& findings) {
    std::unordered_map<std::string, int> requests;
    std::unordered_map<std::string, int> transfers;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const RowState& st = states[i];
        if (st.request_ok) {
            auto [first, fresh] = requests.emplace(r.request_id, r.line);
            if (!fresh) {
                const std::string at = std::to_string(first->second);
                findings.push_back({false, r.line, request_column, "duplicate_request_id",
                                    "请求流水号与第 " + at + " 行重复", "the requestId repeats the one on line " + at});
            }
        }
        if (st.receiver_ok && st.amount_ok && st.currency_ok) {
            std::string key = r.receiver_id + '\x1f' + r.amount + '\x1f' + r.currency;
            auto [first, fresh] = transfers.emplace(std::move(key), r.line);
            if (!fresh) {
                const std::string at = std::to_string(first->second);
                findings.push_back(
                    {true, r.line, "", "same_receiver_amount",
                     "收款方、金额和币种与第 " + at + " 行相同，请确认不是重复付款",
                     "the same receiver, amount and currency as line " + at + ": acknowledge that it is not a repeat"});
            }
        }
    }
}

void check_journal(const std::vector<Row>& rows, const std::vector<RowState>& states, const std::string& request_column,
                   const JournalHolds& journal_holds, std::vector<Finding>& findings) {
    if (!journal_holds) return;
    std::unordered_set<std::string> asked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (!states[i].request_ok || !states[i].merchant_ok) continue;
        if (!asked.insert(r.merchant_id + '\x1f' + r.request_id).second) continue;
        if (journal_holds(r.merchant_id, r.request_id))
            findings.push_back({false, r.line, request_column, "journal_request_id",
                                "记录中已有商户 " + r.merchant_id + " 这个请求流水号的订单，再次发送可能重复付款",
                                "the journal already holds an order of merchant " + r.merchant_id +
                                    " with this requestId: sending it again may pay twice"});
    }
}

void add_totals(Checked& out) {
    const std::vector<int> bad = LinesInError(out);
    std::map<std::string, std::pair<Cents, std::size_t>> sums;
    std::optional<Cents> largest;
    for (const Row& r : out.rows) {
        if (std::binary_search(bad.begin(), bad.end(), r.line)) continue;
        const std::optional<Cents> cents = parse_cents(r.amount);
        if (!cents) continue;
        auto& [sum, count] = sums[r.currency];
        sum += *cents;
        ++count;
        if (!largest || *cents > *largest) {
            largest = *cents;
            out.largest_amount = r.amount;
            out.largest_currency = r.currency;
            out.largest_line = r.line;
        }
    }
    for (const auto& [currency, sum] : sums) {
        CurrencyTotal t;
        t.currency = currency;
        t.total = format_cents(sum.first);
        t.rows = sum.second;
        if (currency == "CNY") t.capital = capital_cny(t.total);
        out.totals.push_back(std::move(t));
    }
}

}  // namespace

namespace {

std::vector<int> lines_of(const Checked& checked, bool warnings) {
    std::vector<int> lines;
    for (const Finding& f : checked.findings)
        if (f.warning == warnings) lines.push_back(f.line);
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

}  // namespace

std::vector<int> LinesInError(const Checked& checked) { return lines_of(checked, false); }

std::vector<int> LinesWarned(const Checked& checked) { return lines_of(checked, true); }

Checked CheckFile(std::string_view bytes, const RunDefaults& defaults, const JournalHolds& journal_holds) {
    Checked out;
    Decoded decoded = decode_file(bytes);
    if (decoded.encoding.empty()) {
        refuse(out, decoded.refusal_code, decoded.zh, decoded.en);
        return out;
    }
    CsvReader reader(decoded.text);
    CsvRecord rec;
    bool have_header = false;
    while (!have_header && reader.next(rec)) have_header = !is_blank(rec);
    if (!have_header) {
        refuse(out, "empty", "文件是空的", "the file is empty");
        return out;
    }
    const HeaderRead header = read_header(rec.cells);
    if (!header.missing.empty() || !header.repeated.empty()) {
        std::string zh = "第 " + std::to_string(rec.line) + " 行不是可识别的表头：";
        std::string en = "line " + std::to_string(rec.line) + " is not a header this page reads: ";
        if (!header.missing.empty()) {
            zh += "缺少 " + list_names(header.missing) + " 列";
            en += "no column " + list_names(header.missing);
        } else {
            zh += "列 " + header.repeated.front() + " 重复";
            en += "the column " + header.repeated.front() + " appears twice";
        }
        refuse(out, "header", zh + "。表头应为（顺序不限）：" + template_header(),
               en + ". The header is (in any order): " + template_header());
        return out;
    }
    out.encoding = decoded.encoding;
    out.columns = rec.cells;
    const int header_line = rec.line;
    out.header_line = header_line;
    const bool merchant_from_run = !header.columns.of(Field::merchant_id);
    const bool partner_from_run = !header.columns.of(Field::partner_id);
    if (merchant_from_run)
        check_run_id(out.findings, header_line, Field::merchant_id, std::string(trim_spaces(defaults.merchant_id)),
                     "商户号");
    if (partner_from_run)
        check_run_id(out.findings, header_line, Field::partner_id, std::string(trim_spaces(defaults.partner_id)),
                     "合作方");
    const Reader row_reader{header.columns, out.columns, defaults, merchant_from_run, partner_from_run};
    std::vector<RowState> states;
    while (reader.next(rec)) {
        if (is_blank(rec)) continue;
        if (out.rows.size() == kMaxRows) {
            refuse(out, "too_many_rows", "文件超过 10,000 行的上限", "the file is over the bound of 10,000 rows");
            return out;
        }
        Row row;
        states.push_back(row_reader.read(rec, out.findings, row));
        out.rows.push_back(std::move(row));
    }
    if (out.rows.empty()) {
        refuse(out, "empty", "文件只有表头，没有数据行", "the file has a header and no rows");
        return out;
    }
    const std::string request_column = row_reader.column(Field::request_id);
    check_duplicates(out.rows, states, request_column, out.findings);
    check_journal(out.rows, states, request_column, journal_holds, out.findings);
    std::stable_sort(out.findings.begin(), out.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    add_totals(out);
    return out;
}

}  // namespace batch
