// The print operations in one place. Callers load this module on demand
// (`import("../print/render.js")`), so markdown-it is only fetched once the
// print view, copying or the Word export first needs it.

export { PAGE_MARK, SPACE_MARK, bodyFor, prepare, typography } from "./prepare.js";
export { BR, markdownIt } from "./markdown.js";
export { UDFALD, articleHtml, articleSteps } from "./article.js";
export { metaFor, metaSteps } from "./meta.js";
export { pageCss, pageMargins } from "./pageCss.js";
