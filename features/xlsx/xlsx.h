#pragma once
// A small reader of .xlsx workbooks: the sheet names in workbook order, and each worksheet's
// cells with their typed values. It reads what the common writers put there (Excel, LibreOffice,
// openpyxl): shared and inline strings, numbers, booleans, errors, formula results ("str") and
// ISO dates ("d"). Styles are not read: a date shown from a number stays that number (its serial).
//
// The used range of a sheet comes from the cells that hold a value, not from the workbook's own
// <dimension>, which LibreOffice leaves out and other writers get wrong.
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::xlsx {

// A date-time or duration stored as ISO 8601 text (cell type "d").
struct IsoText {
    std::string text;
    bool operator==(const IsoText&) const = default;
};

// An error value; `name` is Div0, NA, Name, Null, Num, Ref, Value or GettingData, or the error
// text as stored for an error this reader has no name for.
struct CellError {
    std::string name;
    bool operator==(const CellError&) const = default;
};

// Empty, text, number, boolean, ISO text or error.
using CellValue = std::variant<std::monostate, std::string, double, bool, IsoText, CellError>;

// Limits that keep a hostile or broken package from taking the process down: a part is never
// inflated beyond `max_part_bytes`, and a sheet holds at most `max_cells` cells.
struct Limits {
    std::size_t max_part_bytes = std::size_t{256} << 20;
    std::size_t max_cells = 20'000'000;
};

// The cells of one worksheet, zero-based (row, column), in row-major order.
class Sheet {
public:
    // Whether any cell holds a value; the bounds below are meaningful only then.
    bool empty() const { return cells_.empty(); }
    std::uint32_t first_row() const { return first_row_; }
    std::uint32_t first_col() const { return first_col_; }
    std::uint32_t last_row() const { return last_row_; }
    std::uint32_t last_col() const { return last_col_; }
    // Height and width of the used range; 0 for a sheet without values.
    std::uint64_t rows() const { return empty() ? 0 : std::uint64_t{last_row_} - first_row_ + 1; }
    std::uint64_t cols() const { return empty() ? 0 : std::uint64_t{last_col_} - first_col_ + 1; }

    // The cell's value; nullptr for a cell without one.
    const CellValue* at(std::uint32_t row, std::uint32_t col) const;

    // Adds or replaces a cell (the reader's builder; an empty value is not stored).
    void put(std::uint32_t row, std::uint32_t col, CellValue value);
    std::size_t cell_count() const { return cells_.size(); }

private:
    std::map<std::pair<std::uint32_t, std::uint32_t>, CellValue> cells_;
    std::uint32_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

class Workbook {
public:
    // Errors: "open {path}: {reason}" for a file that is not a readable ZIP package, and texts
    // naming the part for a package that is not a workbook.
    static Result<Workbook> open(const std::filesystem::path& path, Limits limits = {});

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    // Worksheet names in workbook order (hidden sheets included, chart sheets left out).
    const std::vector<std::string>& sheet_names() const;

    // Errors name the part that could not be read ("sheet 'X' not found" for an unknown name).
    Result<Sheet> read_sheet(const std::string& name) const;

private:
    struct Impl;
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::xlsx
