#include <charconv>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "dbx/xlsx/xlsx.h"

namespace keplo::dbx::xlsx {

KEPLO_SENTINEL(ErrTooManyRows, "xlsx: more rows than a worksheet holds");

namespace {

constexpr size_t kSheetBuffer = 256 * 1024;

#define XLSX_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define XLSX_MAIN_NS "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
#define XLSX_REL_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define XLSX_DOCREL "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

constexpr std::string_view kContentTypes =
    XLSX_DECL
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

constexpr std::string_view kRootRels =
    XLSX_DECL
    "<Relationships xmlns=\"" XLSX_REL_NS "\">"
    "<Relationship Id=\"rId1\" Type=\"" XLSX_DOCREL "/officeDocument\" Target=\"xl/workbook.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"" XLSX_DOCREL "/extended-properties\" Target=\"docProps/app.xml\"/>"
    "</Relationships>";

constexpr std::string_view kApp =
    XLSX_DECL
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Keplo</Application></Properties>";

constexpr std::string_view kWorkbookHead =
    XLSX_DECL
    "<workbook xmlns=\"" XLSX_MAIN_NS "\" xmlns:r=\"" XLSX_DOCREL "\"><sheets><sheet name=\"";
constexpr std::string_view kWorkbookTail = "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

constexpr std::string_view kWorkbookRels =
    XLSX_DECL
    "<Relationships xmlns=\"" XLSX_REL_NS "\">"
    "<Relationship Id=\"rId1\" Type=\"" XLSX_DOCREL "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"" XLSX_DOCREL "/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

constexpr std::string_view kStyles =
    XLSX_DECL
    "<styleSheet xmlns=\"" XLSX_MAIN_NS "\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

constexpr std::string_view kSheetHead =
    XLSX_DECL
    "<worksheet xmlns=\"" XLSX_MAIN_NS "\">"
    "<sheetViews><sheetView workbookViewId=\"0\">"
    "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
    "</sheetView></sheetViews><sheetData>";
constexpr std::string_view kSheetTail = "</sheetData></worksheet>";

// The first n characters of s (an invalid byte counts as one).
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
  }
  return s.substr(0, i);
}

void appendInt(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

}  // namespace

std::string SheetName(std::string_view name) {
  std::string s(TrimSpace(name));
  for (char& c : s) {
    switch (c) {
      case '[': case ']': case ':': case '*': case '?': case '/': case '\\': c = '-'; break;
      default: break;
    }
  }
  size_t b = s.find_first_not_of('\'');
  if (b == std::string::npos) return "Export";
  size_t e = s.find_last_not_of('\'');
  s = s.substr(b, e - b + 1);
  return std::string(firstRunes(s, kMaxSheetName));
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
        default:
          if (c >= 0x20) out += static_cast<char>(c);
          break;
      }
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // U+FFFD is also what an invalid byte decodes to: both disappear.
    if (r.rune != 0xFFFD && r.rune != 0xFFFE && r.rune != 0xFFFF) out.append(s.substr(i, r.width));
    i += r.width;
  }
}

std::string ColumnLetters(size_t n) {
  char b[16];
  int k = sizeof b;
  while (n > 0) {
    n--;
    b[--k] = static_cast<char>('A' + n % 26);
    n /= 26;
  }
  return std::string(b + k, sizeof b - static_cast<size_t>(k));
}

std::string FloatText(double f) { return FormatFloat(f, 'g', -1); }

Writer::Writer(Output out, Options opts) : zw_(std::move(out), opts.zip64_limit) {}

Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::New(Output out, std::string_view name, Options opts) {
  std::unique_ptr<Writer> w(new Writer(std::move(out), opts));
  std::string workbook(kWorkbookHead);
  AppendEscaped(workbook, SheetName(name));
  workbook += kWorkbookTail;
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kRootRels},
      {"docProps/app.xml", kApp},             {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels}, {"xl/styles.xml", kStyles},
  };
  for (const auto& [entry, body] : parts) {
    if (Error e = w->zw_.Create(entry)) return Fail(e);
    if (Error e = w->zw_.Write(body)) return Fail(e);
  }
  if (Error e = w->zw_.Create("xl/worksheets/sheet1.xml")) return Fail(e);
  w->w_.reserve(kSheetBuffer);
  w->put(kSheetHead);
  if (w->werr_) return Fail(w->werr_);
  return w;
}

void Writer::put(std::string_view s) {
  if (werr_) return;
  w_ += s;
  if (w_.size() >= kSheetBuffer) flush();
}

Error Writer::flush() {
  if (werr_ || w_.empty()) return werr_;
  werr_ = zw_.Write(w_);
  w_.clear();
  return werr_;
}

void Writer::text(std::string_view ref, std::string_view s, bool header) {
  if (werr_) return;
  w_ += "<c r=\"";
  w_ += ref;
  w_ += header ? "\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
               : "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  AppendEscaped(w_, firstRunes(s, kMaxText));
  put("</t></is></c>");
}

Error Writer::Header(std::span<const std::string> names) { return row({}, names, true); }

Error Writer::Row(std::span<const Value> values) { return row(values, {}, false); }

Error Writer::row(std::span<const Value> values, std::span<const std::string> names, bool header) {
  if (err_) return err_;
  if (rows_ >= kMaxRows) return ErrTooManyRows;
  rows_++;
  std::string num = std::to_string(rows_);
  put("<row r=\"");
  put(num);
  put("\">");
  const size_t n = std::min(header ? names.size() : values.size(), kMaxCols);
  std::string ref;
  for (size_t p = 0; p < n && !werr_; p++) {
    ref = ColumnLetters(p + 1);
    ref += num;
    if (header) {
      text(ref, names[p], true);
      continue;
    }
    const Value& v = values[p];
    switch (v.index()) {
      case 0:  // null: no cell
        break;
      case 1:
        w_ += "<c r=\"";
        w_ += ref;
        w_ += std::get<bool>(v) ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
        break;
      case 2:
        w_ += "<c r=\"";
        w_ += ref;
        w_ += "\"><v>";
        appendInt(w_, std::get<int64_t>(v));
        w_ += "</v></c>";
        break;
      case 3: {
        double f = std::get<double>(v);
        if (!std::isfinite(f)) {
          text(ref, FloatText(f), false);
          break;
        }
        w_ += "<c r=\"";
        w_ += ref;
        w_ += "\"><v>";
        w_ += FloatText(f);
        w_ += "</v></c>";
        break;
      }
      default:
        text(ref, std::get<std::string>(v), false);
        break;
    }
    if (w_.size() >= kSheetBuffer) flush();
  }
  put("</row>");
  err_ = werr_;
  return err_;
}

Error Writer::Close() {
  if (err_) {
    (void)zw_.Close();
    return err_;
  }
  put(kSheetTail);
  if (Error e = flush()) return e;
  return zw_.Close();
}

}  // namespace keplo::dbx::xlsx
