/*
 * Builds workbook packages for tests in two steps: simple_book makes a map from part name to XML,
 * which a test may change or thin out, and write_zip packs such a map into a file. Python does the
 * packing in a child process, so the tests need /usr/bin/python3 on the machine.
 */
#pragma once
// Workbook packages written by a test itself: the given parts zipped by Python's zipfile, so a
// test can hold exactly the XML a writer might produce.
#include "core/json.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace corvane::xlsx::fixtures {

// The request goes to the script as JSON on standard input, which spares the part contents any
// shell or argument quoting. Parts are text: zipfile encodes each string as UTF-8.
inline void write_zip(const std::filesystem::path& out, const std::map<std::string, std::string>& parts) {
    json request = {{"out", out.string()}, {"parts", parts}};
    ProcessOptions run;
    run.argv = {"/usr/bin/python3", "-c",
                "import json,sys,zipfile\n"
                "r=json.load(sys.stdin)\n"
                "with zipfile.ZipFile(r['out'],'w',zipfile.ZIP_DEFLATED) as z:\n"
                "    for name,data in r['parts'].items(): z.writestr(name,data)\n"};
    run.stdin_data = request.dump();
    run.timeout = std::chrono::seconds(60);
    auto result = run_process(run);
    // A fatal assertion returns only from this function, not from the test that called it. The
    // test is marked as failed but runs on without a usable file.
    ASSERT_TRUE(result && result->success()) << (result ? result->err : result.error());
}

inline const std::string kContentTypes =
    R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
// Points to xl/workbook.xml as the main part; simple_book stores the workbook under exactly that
// name.
inline const std::string kPackageRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// A workbook of the given sheets (name -> sheetData XML); sheet i lives in worksheets/sheet{i}.xml.
inline std::map<std::string, std::string> simple_book(const std::vector<std::pair<std::string, std::string>>& sheets) {
    std::map<std::string, std::string> parts{{"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kPackageRels}};
    std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    // One number ties the pieces together: the first sheet gets sheetId 1, rId1 and
    // worksheets/sheet1.xml, which is relative to xl/. Names and row XML are pasted in unescaped,
    // so the caller must pass valid XML.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        auto n = std::to_string(i + 1);
        workbook += R"(<sheet name=")" + sheets[i].first + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
        rels += R"(<Relationship Id="rId)" + n +
                R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" +
                n + R"(.xml"/>)";
        parts["xl/worksheets/sheet" + n + ".xml"] =
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + sheets[i].second +
            "</sheetData></worksheet>";
    }
    parts["xl/workbook.xml"] = workbook + "</sheets></workbook>";
    parts["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    return parts;
}

}  // namespace corvane::xlsx::fixtures
