// Citations in the print view: the citation pass itself (author–year or
// footnotes, and the reference list) belongs to the sources module; this adds
// what the print panel asks of a text.

import { citationStyle, findCitations, parseSourceList, renderCitations } from "../editor/references.js";

export { renderCitations as resolveCitations };

/** Whether the text cites any source of its own list, outside code and comments. */
export function holdsCitations(text) {
  const list = parseSourceList(text);
  if (!list || list.refs.length === 0) return false;
  const style = citationStyle(list.refs);
  return findCitations(text).some((c) => style.cite(c) !== null);
}
