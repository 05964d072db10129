// The history panel reads suggestions and comments through the editor's
// module, so the panel, the editor, counting and printing agree.
export * from "../editor/critic.js";
