/*
 * Describes the patch tool to the model and passes its input on to apply_patch_text, which does
 * the actual work. The patch text and the other options take separate ways: execute moves the text
 * out of the JSON first and parses what is left for dry_run.
 */
#include "engine/tools/apply_patch.hpp"

#include <utility>

#include "engine/core/base_names.hpp"
#include "engine/tools/apply_patch_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace {

constexpr std::string_view kApplyPatchDescription =
    "Apply a patch to one or more files. Accepts either the apply_patch envelope (`*** Begin Patch` / `*** "
    "Add "
    "File: <path>` / `*** Delete File: <path>` / `*** Update File: <path>` with optional `*** Move to: "
    "<path>`, `@@ <anchor line>` sections of ' ' context, '-' removed and '+' added lines, `*** End Patch`) "
    "or "
    "a standard unified diff (as produced by `git diff` or `diff -u`). Envelope context is matched exactly "
    "first, then ignoring whitespace, then ignoring Unicode punctuation. Nothing is written unless every "
    "change "
    "applies. Set dry_run=true to validate the patch without writing any changes.";

}  // namespace

// A missing patch is an error, while a missing dry_run keeps the struct's default of false, so
// changes are written.
JsonStatus json_read(const JsonNode& node, ApplyPatchInput& out) {
    return JsonRecord("ApplyPatchInput")
        .required("patch", out.patch)
        .defaulted("dry_run", out.dry_run)
        .read(node);
}

std::string ApplyPatchTool::description() const {
    return std::string(kApplyPatchDescription);
}

// Written by hand beside json_read: a field added or renamed in one has to be changed in the other
// too.
nlohmann::json ApplyPatchTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"patch"}},
            {"properties",
             {{"patch",
               {{"type", "string"},
                {"description",
                 "An apply_patch envelope (*** Begin Patch ... *** End Patch) or a unified diff"}}},
              {"dry_run",
               {{"type", "boolean"},
                {"description", "If true, validate the patch without applying it (default: false)"}}}}}};
}

ToolResult ApplyPatchTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    // A patch can run to megabytes: it is taken out of the input, which is read without it, instead of
    // being copied on the way in.
    std::string patch;
    // The exchange leaves an empty string under the key, so the required field is still present
    // when the input is parsed. A missing or non-string patch is left untouched for that parse to
    // judge.
    if (const auto at = input.find("patch"); at != input.end() && at->is_string())
        patch = std::exchange(at->get_ref<std::string&>(), std::string());
    auto parsed = read_tool_input<ApplyPatchInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // The local text is passed because parsed->patch holds just the empty string left behind.
    return apply_patch::apply_patch_text(patch, ctx.working_dir, ctx, parsed->dry_run);
}

}  // namespace ostrel::tools
