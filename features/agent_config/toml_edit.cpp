#include "features/agent_config/toml_edit.h"

#include <algorithm>

namespace corvane::agent_config {

namespace {

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    size_t pos = 0;
    size_t line = 1;

    bool at_end() const { return pos >= s_.size(); }
    char peek(size_t ahead = 0) const { return pos + ahead < s_.size() ? s_[pos + ahead] : '\0'; }
    bool at_eol() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos;
    }
    // Past the end of this line (its line ending included).
    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos;
        if (!at_end()) {
            ++pos;
            ++line;
        }
    }

    Result<KeyPath> key_path() {
        KeyPath path;
        for (;;) {
            skip_blanks();
            path.push_back(TRY(key_part()));
            skip_blanks();
            if (peek() != '.') return path;
            ++pos;
        }
    }

    // A value: strings, arrays and inline tables followed to their end, across lines where TOML
    // allows it. Answers the end of the value (before blanks and a comment on its last line).
    Result<size_t> value() {
        int depth = 0;
        size_t last = pos;
        for (;;) {
            if (at_end()) {
                if (depth != 0) return fail("line {}: unterminated array or table", line);
                return last;
            }
            char c = peek();
            if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
                if (depth == 0) return last;
                pos += c == '\r' ? 2 : 1;
                ++line;
                continue;
            }
            if (c == '#') {
                while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++pos;
                continue;
            }
            if (c == '"' || c == '\'') {
                TRY(string_value());
                last = pos;
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                if (depth == 0) return fail("line {}: unexpected '{}'", line, c);
                --depth;
            }
            ++pos;
            if (c != ' ' && c != '\t') last = pos;
        }
    }

private:
    Result<std::string> key_part() {
        char c = peek();
        if (c == '"' || c == '\'') {
            size_t start = pos;
            TRY(string_value());
            return decode_string(s_.substr(start, pos - start));
        }
        size_t start = pos;
        while (!at_end() && is_bare_key_char(peek())) ++pos;
        if (pos == start) return fail("line {}: expected a key", line);
        return std::string(s_.substr(start, pos - start));
    }

    Result<void> string_value() {
        char quote = peek();
        bool multi = peek(1) == quote && peek(2) == quote;
        if (multi) {
            pos += 3;
            for (;;) {
                if (at_end()) return fail("line {}: unterminated string", line);
                char c = peek();
                if (c == '\\' && quote == '"') {
                    pos += 2;
                    continue;
                }
                if (c == '\n') ++line;
                if (c == quote && peek(1) == quote && peek(2) == quote) {
                    pos += 3;
                    // Up to two quotes may close the content right before the delimiter.
                    for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos;
                    return ok();
                }
                ++pos;
            }
        }
        ++pos;
        for (;;) {
            if (at_end() || peek() == '\n') return fail("line {}: unterminated string", line);
            char c = peek();
            if (c == '\\' && quote == '"') {
                pos += 2;
                continue;
            }
            ++pos;
            if (c == quote) return ok();
        }
    }

    // A quoted key as the name it stands for.
    static std::string decode_string(std::string_view quoted) {
        std::string_view body = quoted.substr(1, quoted.size() - 2);
        if (quoted.front() == '\'') return std::string(body);
        std::string out;
        for (size_t i = 0; i < body.size(); ++i) {
            char c = body[i];
            if (c != '\\' || i + 1 >= body.size()) {
                out += c;
                continue;
            }
            char e = body[++i];
            switch (e) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'u':
            case 'U': {
                size_t digits = e == 'u' ? 4 : 8;
                unsigned long cp = std::stoul(std::string(body.substr(i + 1, digits)), nullptr, 16);
                append_utf8(out, cp);
                i += digits;
                break;
            }
            default: out += e; break;
            }
        }
        return out;
    }

    std::string_view s_;
};

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

Result<TomlEditor> TomlEditor::open(std::string_view text) {
    TomlEditor editor;
    editor.text_ = std::string(text);
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') editor.eol_ = "\r\n";

    Scanner scan(text);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") scan.pos = 3;
    KeyPath table;
    int block = -1;
    while (!scan.at_end()) {
        Chunk chunk;
        chunk.begin = scan.pos;
        scan.skip_blanks();
        if (scan.at_eol() || scan.peek() == '#') {
            scan.skip_line();
            chunk.end = scan.pos;
        } else if (scan.peek() == '[') {
            chunk.kind = Chunk::Header;
            ++scan.pos;
            if (scan.peek() == '[') {
                chunk.array_header = true;
                ++scan.pos;
            }
            chunk.path = TRY(scan.key_path());
            if (scan.peek() != ']' || (chunk.array_header && scan.peek(1) != ']'))
                return fail("line {}: expected ']'", scan.line);
            scan.pos += chunk.array_header ? 2 : 1;
            scan.skip_blanks();
            if (!scan.at_eol() && scan.peek() != '#') return fail("line {}: text after a table header", scan.line);
            scan.skip_line();
            chunk.end = scan.pos;
            table = chunk.path;
            block = static_cast<int>(editor.chunks_.size());
        } else {
            chunk.kind = Chunk::Statement;
            KeyPath key = TRY(scan.key_path());
            if (scan.peek() != '=') return fail("line {}: expected '='", scan.line);
            ++scan.pos;
            scan.skip_blanks();
            chunk.value_begin = scan.pos;
            chunk.value_end = TRY(scan.value());
            scan.skip_line();
            chunk.end = scan.pos;
            chunk.path = table;
            chunk.path.insert(chunk.path.end(), key.begin(), key.end());
        }
        chunk.block = chunk.kind == Chunk::Header ? static_cast<int>(editor.chunks_.size()) : block;
        editor.chunks_.push_back(std::move(chunk));
    }
    editor.deleted_.assign(editor.chunks_.size(), false);
    return editor;
}

void TomlEditor::delete_block(size_t header) {
    // The header, its members and the blank lines after them; a comment after the last member
    // stays, since it usually introduces whatever follows.
    size_t last = header;
    size_t i = header + 1;
    for (; i < chunks_.size() && chunks_[i].block == static_cast<int>(header); ++i)
        if (chunks_[i].kind == Chunk::Statement) last = i;
    while (last + 1 < i && chunks_[last + 1].kind == Chunk::Trivia &&
           text_.find_first_not_of(" \t\r\n", chunks_[last + 1].begin) >= chunks_[last + 1].end)
        ++last;
    for (size_t j = header; j <= last; ++j) deleted_[j] = true;
}

void TomlEditor::remove_under(const KeyPath& path) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const Chunk& c = chunks_[i];
        if (c.kind == Chunk::Header && starts_with(c.path, path)) delete_block(i);
        if (c.kind == Chunk::Statement && starts_with(c.path, path)) deleted_[i] = true;
    }
}

void TomlEditor::remove_array_elements(const KeyPath& path, const std::set<size_t>& indices) {
    long element = -1;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const Chunk& c = chunks_[i];
        if (c.kind != Chunk::Header) continue;
        if (c.array_header && c.path == path) ++element;
        else if (!(c.path.size() > path.size() && starts_with(c.path, path))) continue;
        if (element >= 0 && indices.count(static_cast<size_t>(element))) delete_block(i);
    }
}

void TomlEditor::remove_table_headers(const KeyPath& path) {
    for (size_t i = 0; i < chunks_.size(); ++i)
        if (chunks_[i].kind == Chunk::Header && !chunks_[i].array_header && chunks_[i].path == path) delete_block(i);
}

bool TomlEditor::has_array_headers(const KeyPath& path) const {
    return std::any_of(chunks_.begin(), chunks_.end(),
                       [&](const Chunk& c) { return c.kind == Chunk::Header && c.array_header && c.path == path; });
}

bool TomlEditor::replace_value(const KeyPath& path, std::string_view value_text) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const Chunk& c = chunks_[i];
        if (c.kind != Chunk::Statement || c.path != path || deleted_[i]) continue;
        std::string bytes = text_.substr(c.begin, c.value_begin - c.begin);
        bytes += value_text;
        bytes += text_.substr(c.value_end, c.end - c.value_end);
        replaced_.emplace_back(i, std::move(bytes));
        return true;
    }
    return false;
}

void TomlEditor::remove_statement(const KeyPath& path) {
    for (size_t i = 0; i < chunks_.size(); ++i)
        if (chunks_[i].kind == Chunk::Statement && chunks_[i].path == path) deleted_[i] = true;
}

void TomlEditor::append_block(std::string_view block) {
    std::string converted;
    for (char c : block) {
        if (c == '\n') converted += eol_;
        else converted += c;
    }
    appended_.push_back(std::move(converted));
}

std::string TomlEditor::render() const {
    std::string out;
    size_t start = chunks_.empty() ? text_.size() : chunks_.front().begin;
    out += text_.substr(0, start);  // the byte-order mark
    for (size_t i = 0; i < chunks_.size(); ++i) {
        if (deleted_[i]) continue;
        auto replaced = std::find_if(replaced_.begin(), replaced_.end(), [&](const auto& r) { return r.first == i; });
        if (replaced != replaced_.end()) out += replaced->second;
        else out += text_.substr(chunks_[i].begin, chunks_[i].end - chunks_[i].begin);
    }
    bool had_final_newline = text_.empty() || text_.back() == '\n';
    auto ends_with = [&](std::string_view tail) {
        return out.size() >= tail.size() && std::string_view(out).substr(out.size() - tail.size()) == tail;
    };
    for (const auto& block : appended_) {
        if (out.size() > start) {
            if (!ends_with("\n")) out += eol_;
            if (!ends_with(eol_ + eol_)) out += eol_;  // a blank line between tables
        }
        out += block;
    }
    if (!had_final_newline && ends_with("\n")) out.resize(out.size() - (ends_with("\r\n") ? 2 : 1));
    return out;
}

std::string toml_key(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return toml_string(key);
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
            else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace corvane::agent_config
