/*
 * Builds the accounting file in memory as one string: byte order mark, header row, then a row for
 * each day. Titles and values are tied together only by position, so the header table and the row
 * loop must change together. With no days the result still holds the mark and the header.
 */
#include "admin/accounting_csv.hpp"

#include <charconv>
#include <string_view>

namespace velmora::admin {

namespace {

// Spreadsheet programs need the mark to read the file as UTF-8.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Sixteen titles in the order the row loop writes: the day, nine integers, the cost, the price
// check date, four integers.
constexpr std::string_view kHeaders[] = {
    "日期（北京时间流水时间）",   "个人额度已扣毫秒",
    "全体已预留音频毫秒",         "原始计量事件数（非调用数）",
    "音频输入Token（去重增量）",  "文字输入Token（去重增量）",
    "音频输出Token（去重增量）",  "文字输出Token（去重增量）",
    "估价不完整事件数",           "已结束且缺失计量会话数",
    "已知费用估算（元，非账单）", "价格核查日期",
    "全部Token（去重增量）",      "输入Token（去重增量）",
    "输出Token（去重增量）",      "计量待核实事件数（异常值仅供核查）",
};

// A text field, quoted only when it holds a separator, a quote or a line break.
void appendText(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') {
      // A quote inside a quoted field is written twice: a"b becomes "a""b".
      out += '"';
    }
    out += c;
  }
  out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Six decimals, whatever the process locale.
void appendYuan(std::string& out, double v) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that is
  // 317 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

std::string accountingCsv(std::span<const store::AccountingDay> days) {
  std::string out(kByteOrderMark);
  for (std::size_t i = 0; i < std::size(kHeaders); ++i) {
    if (i > 0) {
      out += ',';
    }
    appendText(out, kHeaders[i]);
  }
  out += '\n';
  for (const auto& d : days) {
    appendText(out, d.day);
    for (std::int64_t v :
         {d.chargedMs, d.reservedMs, d.responses, d.tokens.inputAudio, d.tokens.inputText,
          d.tokens.outputAudio, d.tokens.outputText, d.incomplete, d.unmetered}) {
      out += ',';
      appendInt(out, v);
    }
    out += ',';
    appendYuan(out, d.knownYuan);
    out += ',';
    out += kPriceCheckDate;
    for (std::int64_t v : {d.tokens.total, d.tokens.input, d.tokens.output, d.unverified}) {
      out += ',';
      appendInt(out, v);
    }
    out += '\n';
  }
  return out;
}

}  // namespace velmora::admin
