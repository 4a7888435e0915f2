#pragma once
// A small editor for TOML text that keeps every byte it does not own: the file is split into a
// preamble, header blocks ("[a.b]", "[[a.b]]") and, inside them, key statements and trivia
// (comments, blank lines). Values are scanned, not interpreted, so a "[" inside a string, an
// array or an inline table is never taken for a header. Edits delete whole blocks or statements,
// replace one statement's value, or append new blocks; everything else comes back as it was,
// line endings (CRLF), a byte-order mark and a missing final newline included.
//
// The editor does not judge what a value means; callers check the document with a TOML reader
// first and compare the result's meaning afterwards.
#include "core/result.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent_config {

using KeyPath = std::vector<std::string>;

class TomlEditor {
public:
    // Fails with "line {n}: {what}" on text the scanner cannot split.
    static Result<TomlEditor> open(std::string_view text);

    // Deletes every header block at or below `path` and every key statement whose full key
    // (its table's path and its own dotted key) lies at or below it.
    void remove_under(const KeyPath& path);

    // Deletes the elements (by position) of the array of tables `path` written as "[[path]]"
    // blocks, with the sub-table blocks that belong to them.
    void remove_array_elements(const KeyPath& path, const std::set<size_t>& indices);

    // Deletes the "[path]" header lines (a table left without members).
    void remove_table_headers(const KeyPath& path);

    // Whether the array `path` is written as "[[path]]" blocks.
    bool has_array_headers(const KeyPath& path) const;

    // Replaces the value of the statement whose full key is `path`; false when there is none.
    bool replace_value(const KeyPath& path, std::string_view value_text);
    // Deletes the statement whose full key is `path`.
    void remove_statement(const KeyPath& path);

    // Appends a block (lines ending in "\n"; they get the file's line ending), after a blank line.
    void append_block(std::string_view block);

    std::string render() const;

    struct Chunk {
        enum Kind { Trivia, Header, Statement } kind = Trivia;
        size_t begin = 0, end = 0;    // bytes of the whole line(s), line ending included
        size_t value_begin = 0, value_end = 0;  // a statement's value, without trailing blanks or comment
        KeyPath path;                 // full key: header path, or header path + dotted key
        bool array_header = false;
        int block = -1;               // index of the header chunk that opens the block; -1 preamble
    };

private:
    void delete_block(size_t header);

    std::string text_;
    std::vector<Chunk> chunks_;
    std::vector<bool> deleted_;
    std::vector<std::pair<size_t, std::string>> replaced_;  // chunk, new bytes
    std::vector<std::string> appended_;
    std::string eol_ = "\n";
};

// Key and value texts for new statements.
std::string toml_key(std::string_view key);      // bare when it can be, else a basic string
std::string toml_string(std::string_view text);  // a basic string, escaped

}  // namespace corvane::agent_config
