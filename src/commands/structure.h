// Structure help: the catalogue of text models (each with the roles its
// parts can play) and "structure_suggest", which asks the language model
// which model fits a text and what role each of its parts plays. The model
// only names a model and annotates parts that exist; it never writes prose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

// The embedded catalogue as written (pretty JSON, Danish texts).
std::string_view structure_catalog_text();

// The catalogue parsed anew at every use; the mismatch message when the
// embedded text cannot be read.
Result<Json> structure_catalog();

// Whether some element of `models` is an object whose `id` is a text equal,
// byte for byte, to `id`.
bool find_model(const Json& models, std::string_view id);

// The catalogue's model object with this exact id, or null.
const Json* catalog_model(const Json& catalog, std::string_view id);

// Whether the model's `roles` list holds a role whose `id` is exactly `role`.
bool model_has_role(const Json& model, std::string_view role);

// "AI returned a structure suggestion that does not match the text. ..." in
// the interface language of the moment.
Error structure_mismatch_error();

struct StructurePart {
  std::string id;
  std::string title;
  std::string text;
};

// A request that passed its checks, its texts without comments.
struct StructureRequest {
  std::string text;
  std::vector<StructurePart> parts;
  std::string model;  // empty: the writer chose none
};

// The `parts` argument read strictly: objects with exactly `id`, `title` and
// `text`, all texts; anything else is the bridge's argument error.
Result<std::vector<StructurePart>> read_structure_parts(const Json& parts);

// Removes the comments, then checks the sizes and the parts.
Result<StructureRequest> check_structure_request(std::string text, std::vector<StructurePart> parts,
                                                 std::string model);

// A requested model must be in the catalogue; none requested always passes.
Status check_requested_model(std::string_view model, const Json& catalog);

// The answer's JSON schema.
Json structure_schema();

// The whole prompt: instructions, CATALOG and DATA.
std::string structure_prompt(const StructureRequest& request, const Json& catalog);

// The model's answer checked against the catalogue and the request; the
// result with its keys in the order model, reason, parts.
Result<Json> check_structure_answer(const AiAnswer& answer, const StructureRequest& request);

// Prompt, language-model request and the checks of its answer; `window` is
// the calling window, the one that can stop the request.
Result<Json> structure_job(const StructureRequest& request, const Json& catalog,
                           const std::string& window);

// Binds "structure_suggest".
void register_structure_commands();

}  // namespace penvik
