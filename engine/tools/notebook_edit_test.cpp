#include "engine/tools/notebook_edit.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

const char* const kNotebook = R"nb({
 "cells": [
  {"cell_type": "markdown", "id": "intro", "metadata": {}, "source": ["# Title\n", "text"]},
  {"cell_type": "code", "execution_count": 3, "id": "calc", "metadata": {"tags": []},
   "outputs": [{"name": "stdout", "output_type": "stream", "text": ["2\n"]}], "source": ["print(1 + 1)"]}
 ],
 "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"}},
 "nbformat": 4,
 "nbformat_minor": 5
})nb";

// A Python that has nbformat (Debian's python3-nbformat, installed by scripts/setup), if any.
std::optional<std::string> python_with_nbformat() {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    for (const std::string python : {"/usr/bin/python3", "python3"}) {
        auto r = tolm::base::run(python, {"-c", "import nbformat"}, o);
        if (r && r->status.success())
            return python;
    }
    return std::nullopt;
}

class NotebookEditTest : public test::FileToolFixture {
  protected:
    ToolResult edit(json input) {
        input["notebook_path"] = ws("n.ipynb").string();
        return NotebookEditTool().execute(std::move(input), file_context());
    }
    json notebook() { return json::parse(test::file_text(ws("n.ipynb"))); }
};

TEST_F(NotebookEditTest, ReplacesInsertsAndDeletesCellsAndStaysAValidNotebook) {
    test::put_file(ws("n.ipynb"), kNotebook);
    auto replaced = edit({{"cell_id", "calc"}, {"new_source", "x = 2\nprint(x)\n"}});
    EXPECT_EQ(replaced.content, "Replaced cell 'calc' (index 1)");
    EXPECT_EQ(notebook()["cells"][1]["source"], json({"x = 2\n", "print(x)\n"}));
    EXPECT_EQ(notebook()["cells"][1]["outputs"], json::array());
    EXPECT_TRUE(notebook()["cells"][1]["execution_count"].is_null());
    edit({{"cell_id", "cell-0"}, {"new_source", "# New"}});
    EXPECT_EQ(notebook()["cells"][0]["source"], json({"# New"}));
    EXPECT_FALSE(notebook()["cells"][0].contains("outputs"));

    auto inserted = edit({{"edit_mode", "insert"}, {"new_source", ""}, {"cell_type", "markdown"}});
    ASSERT_FALSE(inserted.is_error) << inserted.content;
    const json first = notebook()["cells"][0];
    EXPECT_EQ(inserted.content,
              "Inserted markdown cell '" + first["id"].get<std::string>() + "' at position 0");
    EXPECT_EQ(first["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(first["source"], json::array());
    EXPECT_FALSE(first.contains("outputs"));
    auto raw =
        edit({{"edit_mode", "insert"}, {"cell_id", "calc"}, {"new_source", "a\r\nb"}, {"cell_type", "raw"}});
    EXPECT_TRUE(raw.content.starts_with("Inserted raw cell '")) << raw.content;
    EXPECT_EQ(notebook()["cells"][3]["cell_type"], "code");
    EXPECT_EQ(notebook()["cells"][3]["source"], json({"a\r\n", "b"}));
    EXPECT_EQ(edit({{"edit_mode", "delete"}, {"cell_id", "intro"}}).content,
              "Deleted cell 'intro' (was at index 1)");
    EXPECT_EQ(notebook()["cells"].size(), 3u);

    // Written as sorted two-space JSON without a final line feed.
    const std::string text = test::file_text(ws("n.ipynb"));
    EXPECT_EQ(text, notebook().dump(2));
    EXPECT_FALSE(text.ends_with('\n'));
    EXPECT_EQ(history().size(), 5u);
    EXPECT_EQ(history().back().tool_name, "NotebookEdit");

    const auto python = python_with_nbformat();
    ASSERT_TRUE(python) << "python3-nbformat is installed by scripts/setup";
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    auto valid = tolm::base::run(
        *python,
        {"-c", "import sys, nbformat; nbformat.validate(nbformat.read(sys.argv[1], as_version=4))",
         ws("n.ipynb").string()},
        o);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(valid->status.success()) << valid->stderr_bytes;
}

TEST_F(NotebookEditTest, RefusesWhatItCannotDo) {
    test::put_file(ws("n.ipynb"), kNotebook);
    const std::string before = test::file_text(ws("n.ipynb"));
    struct Case {
        json input;
        std::string error;
    };
    const Case cases[] = {
        {{{"cell_id", "cell-7"}, {"new_source", "x"}}, "Cell index 7 is out of range (notebook has 2 cells)"},
        {{{"cell_id", "cell--1"}, {"new_source", "x"}}, "Cell 'cell--1' not found"},
        {{{"cell_id", "nope"}, {"edit_mode", "delete"}}, "Cell 'nope' not found"},
        {{{"edit_mode", "delete"}}, "cell_id is required for delete mode"},
        {{{"edit_mode", "insert"}}, "new_source is required for insert mode"},
        {{{"new_source", "x"}}, "cell_id is required for replace mode"},
        {{{"cell_id", "calc"}}, "new_source is required for replace mode"},
        {{{"edit_mode", "append"}}, "Unknown edit_mode: append"},
        {{{"cell_type", nullptr}}, "Invalid input: "},
    };
    for (const auto& c : cases) {
        auto r = edit(c.input);
        EXPECT_TRUE(r.is_error);
        EXPECT_TRUE(r.content.starts_with(c.error)) << r.content;
    }
    EXPECT_EQ(test::file_text(ws("n.ipynb")), before);

    test::put_file(ws("upper.IPYNB"), kNotebook);
    auto ctx = file_context();
    EXPECT_EQ(NotebookEditTool()
                  .execute({{"notebook_path", "upper.IPYNB"}, {"cell_id", "calc"}, {"new_source", "x"}}, ctx)
                  .content,
              "File must have .ipynb extension");
    EXPECT_TRUE(handler().requests().empty());
    test::put_file(ws("n.ipynb"), R"([1, 2])");
    EXPECT_EQ(edit({{"cell_id", "cell-0"}, {"new_source", "x"}}).content, "Notebook has no 'cells' array");
    test::put_file(ws("n.ipynb"), R"({"cells": ["just text", null]})");
    EXPECT_EQ(edit({{"cell_id", "cell-0"}, {"new_source", "x"}}).content, "Cell 'cell-0' is not an object");
    EXPECT_EQ(edit({{"cell_id", "cell-1"}, {"new_source", "x"}}).content, "Replaced cell 'cell-1' (index 1)");
    EXPECT_EQ(notebook()["cells"][1], json({{"source", {"x"}}}));
    test::put_file(ws("n.ipynb"), "{not json");
    EXPECT_TRUE(
        edit({{"cell_id", "cell-0"}, {"new_source", "x"}}).content.starts_with("Invalid notebook JSON: "));
}

}  // namespace
}  // namespace ostrel::tools
