#include "features/xlsx/xlsx.h"

#include <pugixml.hpp>
#include <zip.h>

#include <charconv>
#include <cstring>

namespace corvane::xlsx {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The element's name without a namespace prefix: writers differ in whether they use one.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && local_name(child) == name) return child;
    return {};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The relationship id of a <sheet>: "r:id" under whatever prefix the writer bound.
std::string relationship_id(const pugi::xml_node& sheet) {
    for (auto attribute : sheet.attributes()) {
        std::string_view name = attribute.name();
        if (name.size() > 3 && ends_with(name, ":id")) return attribute.value();
    }
    return {};
}

// "_x000D_" and the like: how OOXML writes characters XML cannot carry.
std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
            int value = 0;
            bool good = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                int digit = hex(text[k]);
                if (digit < 0) good = false;
                value = value * 16 + std::max(digit, 0);
            }
            // A lone surrogate would make the text invalid UTF-8: such an escape stays as written.
            if (good && (value < 0xD800 || value > 0xDFFF)) {
                auto code = static_cast<unsigned>(value);
                if (code < 0x80) {
                    out.push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                }
                i += 7;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// The text of a shared or inline string item: its <t>, or its runs' <t> (phonetic runs left out).
std::string item_text(const pugi::xml_node& item) {
    std::string out;
    for (auto child : item.children()) {
        if (child.type() != pugi::node_element) continue;
        if (local_name(child) == "t") {
            out += child.text().get();
        } else if (local_name(child) == "r") {
            if (auto t = child_named(child, "t")) out += t.text().get();
        }
    }
    return decode_escapes(out);
}

// Joins a relationship target to the folder of the part that names it; "/x" is from the root.
std::string resolve_target(std::string_view source_dir, std::string_view target) {
    std::vector<std::string> parts;
    auto push_all = [&](std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            auto slash = path.find('/', start);
            std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.emplace_back(part);
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    };
    if (target.empty() || target.front() != '/') push_all(source_dir);
    push_all(target);
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string folder_of(std::string_view part) {
    auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

std::string rels_of(std::string_view part) {
    auto slash = part.rfind('/');
    if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
    return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved part name
};

// "A1" -> (0, 0); none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref) {
    std::uint64_t col = 0;
    std::size_t i = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        char c = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
        col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        if (col > 0xFFFFFFFFull) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == ref.size()) return std::nullopt;
    std::uint64_t row = 0;
    auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (ec != std::errc() || end != ref.data() + ref.size() || row == 0 || row > 0xFFFFFFFFull) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

CellError error_value(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},   {"#NULL!", "Null"},
        {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"},
    };
    for (const auto& [stored, name] : names)
        if (text == stored) return CellError{std::string(name)};
    return CellError{std::string(text)};
}

}  // namespace

const CellValue* Sheet::at(std::uint32_t row, std::uint32_t col) const {
    auto it = cells_.find({row, col});
    return it == cells_.end() ? nullptr : &it->second;
}

void Sheet::put(std::uint32_t row, std::uint32_t col, CellValue value) {
    if (std::holds_alternative<std::monostate>(value)) {
        cells_.erase({row, col});
        return;
    }
    if (cells_.empty()) {
        first_row_ = last_row_ = row;
        first_col_ = last_col_ = col;
    } else {
        first_row_ = std::min(first_row_, row);
        last_row_ = std::max(last_row_, row);
        first_col_ = std::min(first_col_, col);
        last_col_ = std::max(last_col_, col);
    }
    cells_[{row, col}] = std::move(value);
}

struct Workbook::Impl {
    ZipPtr archive;
    Limits limits;
    std::vector<std::string> names;
    std::vector<std::string> parts;  // the worksheet part of each name ("" when the workbook names none)
    std::string shared_strings_part;
    mutable std::optional<std::vector<std::string>> shared_strings;

    Result<std::string> read_part(const std::string& name) const {
        zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return fail("part {} is missing", name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
            return fail("part {}: {}", name, zip_strerror(archive.get()));
        if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_part_bytes)
            return fail("part {} is larger than {} bytes", name, limits.max_part_bytes);
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file) return fail("part {}: {}", name, zip_strerror(archive.get()));
        std::string out;
        char buffer[64 * 1024];
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
            if (n < 0) return fail("part {}: {}", name, zip_file_strerror(file.get()));
            if (n == 0) break;
            // The sizes in the directory are the writer's word; the inflated bytes are counted too.
            if (out.size() + static_cast<std::size_t>(n) > limits.max_part_bytes)
                return fail("part {} is larger than {} bytes", name, limits.max_part_bytes);
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    bool has_part(const std::string& name) const { return zip_name_locate(archive.get(), name.c_str(), ZIP_FL_NOCASE) >= 0; }

    Result<pugi::xml_document> read_xml(const std::string& name) const {
        auto bytes = TRY(read_part(name));
        pugi::xml_document doc;
        // Whitespace-only text is kept where it is an element's whole content: a cell holding " ".
        auto parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
        if (!parsed) return fail("part {}: {} at offset {}", name, parsed.description(), parsed.offset);
        return doc;
    }

    Result<std::vector<Relationship>> relationships(const std::string& source_part) const {
        std::vector<Relationship> out;
        std::string rels = rels_of(source_part);
        if (!has_part(rels)) return out;
        auto doc = TRY(read_xml(rels));
        std::string dir = folder_of(source_part);
        for (auto rel : child_named(doc, "Relationships").children()) {
            if (rel.type() != pugi::node_element || local_name(rel) != "Relationship") continue;
            if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
            out.push_back({rel.attribute("Id").value(), rel.attribute("Type").value(),
                           resolve_target(dir, rel.attribute("Target").value())});
        }
        return out;
    }

    Result<const std::vector<std::string>*> strings() const {
        if (shared_strings) return &*shared_strings;
        std::vector<std::string> list;
        if (!shared_strings_part.empty() && has_part(shared_strings_part)) {
            auto doc = TRY(read_xml(shared_strings_part));
            for (auto item : child_named(doc, "sst").children())
                if (item.type() == pugi::node_element && local_name(item) == "si") list.push_back(item_text(item));
        }
        shared_strings = std::move(list);
        return &*shared_strings;
    }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

Result<Workbook> Workbook::open(const fs::path& path, Limits limits) {
    int code = 0;
    zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!raw) return fail("open {}: {}", path.string(), zip_error_text(code));
    auto impl = std::make_unique<Impl>();
    impl->archive.reset(raw);
    impl->limits = limits;

    // The package names its main part; the usual place when it does not.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& rel : TRY(impl->relationships(""))) {
        if (ends_with(rel.type, "/officeDocument")) {
            workbook_part = rel.target;
            break;
        }
    }
    if (!impl->has_part(workbook_part)) return fail("not a workbook: part {} is missing", workbook_part);
    auto workbook = TRY(impl->read_xml(workbook_part));
    auto rels = TRY(impl->relationships(workbook_part));

    for (const auto& rel : rels) {
        if (ends_with(rel.type, "/sharedStrings")) impl->shared_strings_part = rel.target;
    }
    if (impl->shared_strings_part.empty()) impl->shared_strings_part = resolve_target(folder_of(workbook_part), "sharedStrings.xml");

    for (auto sheet : child_named(child_named(workbook, "workbook"), "sheets").children()) {
        if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet") continue;
        std::string id = relationship_id(sheet);
        std::string part;
        bool worksheet = true;
        for (const auto& rel : rels) {
            if (rel.id != id) continue;
            worksheet = ends_with(rel.type, "/worksheet");
            part = rel.target;
            break;
        }
        if (!worksheet) continue;  // chart and dialog sheets hold no cells
        impl->names.emplace_back(sheet.attribute("name").value());
        impl->parts.push_back(std::move(part));
    }
    return Workbook(std::move(impl));
}

Result<Sheet> Workbook::read_sheet(const std::string& name) const {
    std::size_t index = impl_->names.size();
    for (std::size_t i = 0; i < impl_->names.size(); ++i)
        if (impl_->names[i] == name) {
            index = i;
            break;
        }
    if (index == impl_->names.size()) return fail("sheet '{}' not found", name);
    const std::string& part = impl_->parts[index];
    if (part.empty()) return fail("the workbook names no part for sheet '{}'", name);
    auto doc = TRY(impl_->read_xml(part));

    Sheet sheet;
    auto data = child_named(child_named(doc, "worksheet"), "sheetData");
    std::int64_t row = -1;
    for (auto row_node : data.children()) {
        if (row_node.type() != pugi::node_element || local_name(row_node) != "row") continue;
        if (auto r = row_node.attribute("r")) {
            std::uint64_t number = 0;
            std::string_view text = r.value();
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 0xFFFFFFFFull)
                return fail("part {}: bad row number '{}'", part, text);
            row = static_cast<std::int64_t>(number - 1);
        } else {
            ++row;
        }
        std::int64_t col = -1;
        for (auto cell : row_node.children()) {
            if (cell.type() != pugi::node_element || local_name(cell) != "c") continue;
            std::uint32_t at_row = static_cast<std::uint32_t>(row);
            if (auto r = cell.attribute("r")) {
                auto ref = parse_reference(r.value());
                if (!ref) return fail("part {}: bad cell reference '{}'", part, r.value());
                at_row = ref->first;
                col = ref->second;
            } else {
                ++col;
            }
            if (col > 0xFFFFFFFFll) return fail("part {}: too many columns", part);
            std::string_view type = cell.attribute("t") ? cell.attribute("t").value() : "n";
            auto v = child_named(cell, "v");
            CellValue value;
            if (type == "inlineStr") {
                if (auto is = child_named(cell, "is")) value = item_text(is);
            } else if (!v || *v.text().get() == '\0') {
                // No value: a styled empty cell, or a formula not calculated yet.
            } else if (type == "s") {
                auto strings = TRY(impl_->strings());
                std::uint64_t at = 0;
                std::string_view text = v.text().get();
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
                if (ec != std::errc() || end != text.data() + text.size() || at >= strings->size())
                    return fail("part {}: shared string '{}' does not exist", part, text);
                value = (*strings)[static_cast<std::size_t>(at)];
            } else if (type == "str") {
                value = decode_escapes(v.text().get());
            } else if (type == "b") {
                std::string_view text = v.text().get();
                value = text == "1" || text == "true";
            } else if (type == "e") {
                value = error_value(v.text().get());
            } else if (type == "d") {
                value = IsoText{v.text().get()};
            } else if (type == "n") {
                std::string_view text = v.text().get();
                auto number = parse_number(text);
                if (!number) return fail("part {}: bad number '{}'", part, text);
                value = *number;
            } else {
                return fail("part {}: unknown cell type '{}'", part, type);
            }
            sheet.put(at_row, static_cast<std::uint32_t>(col), std::move(value));
            if (sheet.cell_count() > impl_->limits.max_cells)
                return fail("sheet '{}' has more than {} cells", name, impl_->limits.max_cells);
        }
    }
    return sheet;
}

}  // namespace corvane::xlsx
