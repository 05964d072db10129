// Tracked changes and comments inside a Word file: counting them, and making
// the two copies of the package (every change rejected, every change accepted)
// that the import compares. The XML is handled as a stream of tags, so the
// document keeps every byte this module does not mean to change.

import JSZip from "jszip";

const MAIN = "word/document.xml";
const COMMENTS = "word/comments.xml";
const WORD_NS = ["http://schemas.openxmlformats.org/wordprocessingml/2006/main", "http://purl.oclc.org/ooxml/wordprocessingml/main"];

/** The marker written after a commented range; the import replaces it by the comment. */
export const PLACEHOLDER_OPEN = "\u27E6KXK";
export const PLACEHOLDER_CLOSE = "\u27E7";

// Ids that can travel inside a placeholder unchanged through the conversion.
const PLAIN_ID = /^[0-9A-Za-z-]+$/;

const NAMED = new Map([
  ["lt", "<"],
  ["gt", ">"],
  ["amp", "&"],
  ["quot", '"'],
  ["apos", "'"],
]);

/** XML text with its entity and character references decoded. */
export function decodeXml(text) {
  if (!text.includes("&")) return text;
  return text.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (whole, ref) => {
    if (ref[0] !== "#") return NAMED.get(ref) ?? whole;
    const code = ref[1] === "x" || ref[1] === "X" ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
    const valid = code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    return valid ? String.fromCodePoint(code) : "\uFFFD";
  });
}

// One tag or one run of text. Tags: kind "open", "close", "empty" (self-closing)
// or "other" (declarations, comments, processing instructions).
function* tokens(xml) {
  let pos = 0;
  const n = xml.length;
  while (pos < n) {
    const lt = xml.indexOf("<", pos);
    if (lt < 0) {
      yield { kind: "text", raw: xml.slice(pos) };
      return;
    }
    if (lt > pos) yield { kind: "text", raw: xml.slice(pos, lt) };
    let end;
    let kind;
    if (xml.startsWith("<!--", lt)) {
      end = xml.indexOf("-->", lt + 4);
      end = end < 0 ? n : end + 3;
      kind = "other";
    } else if (xml.startsWith("<![CDATA[", lt)) {
      end = xml.indexOf("]]>", lt + 9);
      end = end < 0 ? n : end + 3;
      kind = "text";
    } else if (xml.startsWith("<?", lt) || xml.startsWith("<!", lt)) {
      end = xml.indexOf(">", lt);
      end = end < 0 ? n : end + 1;
      kind = "other";
    } else {
      // A ">" inside a quoted attribute value does not end the tag.
      let i = lt + 1;
      let quote = null;
      for (; i < n; i++) {
        const c = xml[i];
        if (quote) {
          if (c === quote) quote = null;
        } else if (c === '"' || c === "'") quote = c;
        else if (c === ">") break;
      }
      end = Math.min(i + 1, n);
      if (xml[lt + 1] === "/") kind = "close";
      else if (xml[end - 2] === "/") kind = "empty";
      else kind = "open";
    }
    const raw = xml.slice(lt, end);
    const token = { kind, raw };
    if (kind === "open" || kind === "empty" || kind === "close") {
      const m = /^<\/?([^\s/>]+)/.exec(raw);
      token.name = m ? m[1] : "";
    }
    yield token;
    pos = end;
  }
}

function attribute(raw, name) {
  const re = /\s([^\s=/>]+)\s*=\s*("([^"]*)"|'([^']*)')/g;
  for (let m = re.exec(raw); m; m = re.exec(raw)) {
    if (m[1] === name) return decodeXml(m[3] ?? m[4]);
  }
  return null;
}

// The prefix bound to the WordprocessingML namespace on the root element ("w:"
// as nearly every writer names it; "" when it is the default namespace).
function wordPrefix(xml) {
  for (const token of tokens(xml)) {
    if (token.kind !== "open" && token.kind !== "empty") continue;
    const re = /\sxmlns(?::([^\s=]+))?\s*=\s*("([^"]*)"|'([^']*)')/g;
    for (let m = re.exec(token.raw); m; m = re.exec(token.raw)) {
      if (WORD_NS.includes(m[3] ?? m[4])) return m[1] ? `${m[1]}:` : "";
    }
    return "w:";
  }
  return "w:";
}

const CHANGE_KINDS = new Map([
  ["ins", "added"],
  ["moveTo", "added"],
  ["del", "removed"],
  ["moveFrom", "removed"],
]);

function changeKind(name, prefix) {
  if (!name.startsWith(prefix)) return null;
  return CHANGE_KINDS.get(name.slice(prefix.length)) ?? null;
}

/** The number of tracked-change elements that hold something. */
function countChanges(xml) {
  const prefix = wordPrefix(xml);
  let count = 0;
  const stack = [];
  for (const token of tokens(xml)) {
    if (token.kind === "open") {
      const top = stack[stack.length - 1];
      if (top) top.content = true;
      stack.push({ name: token.name, change: !!changeKind(token.name, prefix), content: false });
    } else if (token.kind === "close") {
      const at = stack.map((f) => f.name).lastIndexOf(token.name);
      if (at < 0) continue;
      const frame = stack[at];
      stack.length = at;
      if (frame.change && frame.content) count += 1;
    } else if (stack.length > 0) {
      const top = stack[stack.length - 1];
      if (token.kind !== "text" || token.raw.trim() !== "") top.content = true;
    }
  }
  return count;
}

/** The comments part read into a map from id to {author, text}. */
function readComments(xml) {
  const prefix = wordPrefix(xml);
  const comments = new Map();
  let comment = null;
  let paragraphs = null;
  let paragraph = null;
  let inText = 0;
  for (const token of tokens(xml)) {
    const local = token.name && token.name.startsWith(prefix) ? token.name.slice(prefix.length) : null;
    if (token.kind === "open" && local === "comment") {
      comment = { id: attribute(token.raw, `${prefix}id`) ?? "", author: attribute(token.raw, `${prefix}author`) ?? "" };
      paragraphs = [];
    } else if (token.kind === "empty" && local === "comment") {
      const id = attribute(token.raw, `${prefix}id`) ?? "";
      comments.set(id, { author: attribute(token.raw, `${prefix}author`) ?? "", text: "" });
    } else if (token.kind === "close" && local === "comment" && comment) {
      if (paragraph !== null) paragraphs.push(paragraph);
      comments.set(comment.id, { author: comment.author, text: paragraphs.join(" ").trim() });
      comment = null;
      paragraph = null;
    } else if (!comment) {
      continue;
    } else if (local === "p" && token.kind === "open") {
      if (paragraph !== null) paragraphs.push(paragraph);
      paragraph = "";
    } else if (local === "p" && token.kind === "close") {
      if (paragraph !== null) paragraphs.push(paragraph);
      paragraph = null;
    } else if (local === "t" && token.kind === "open") {
      inText += 1;
    } else if (local === "t" && token.kind === "close") {
      inText = Math.max(0, inText - 1);
    } else if (token.kind === "text" && inText > 0) {
      const text = token.raw.startsWith("<![CDATA[") ? token.raw.slice(9, -3) : decodeXml(token.raw);
      paragraph = (paragraph ?? "") + text;
    }
  }
  return comments;
}

/** What a Word file may hold once unpacked; a few kilobytes could otherwise claim gigabytes. */
export const UNPACKED_LIMIT = 256 * 1024 * 1024;

function tooLarge() {
  const err = new Error("unpacked size over the limit");
  err.tooLarge = true;
  return err;
}

// How much a part unpacks to, counted as it unpacks: the sizes in the zip's
// headers are the file's own word and may understate. Stops once past `room`.
function unpackedSize(file, room) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const stream = file.internalStream("uint8array");
    stream
      .on("data", (chunk) => {
        size += chunk.length;
        if (size > room) {
          stream.pause();
          resolve(size);
        }
      })
      .on("error", reject)
      .on("end", () => resolve(size))
      .resume();
  });
}

// What packages already counted once unpack to, by their bytes.
const unpacked = new WeakMap();

async function loadPackage(bytes, limit = UNPACKED_LIMIT) {
  const zip = await JSZip.loadAsync(bytes);
  const files = [];
  let claimed = 0;
  zip.forEach((_, file) => {
    if (file.dir) return;
    files.push(file);
    claimed += Number(file._data?.uncompressedSize) || 0;
  });
  if (claimed > limit) throw tooLarge();
  const key = typeof bytes === "object" && bytes !== null ? (bytes.buffer ?? bytes) : null;
  let total = key ? unpacked.get(key) : undefined;
  if (total === undefined) {
    total = 0;
    for (const file of files) {
      total += await unpackedSize(file, limit - total);
      if (total > limit) throw tooLarge();
    }
    if (key) unpacked.set(key, total);
  }
  if (total > limit) throw tooLarge();
  return zip;
}

async function partText(zip, name) {
  const file = zip.file(name);
  return file ? file.async("string") : "";
}

/**
 * The tracked changes and comments of a Word file: {changes, comments}, where
 * comments maps a comment's id to {author, text}. A missing part counts as empty.
 */
export async function inspect(bytes, limit = UNPACKED_LIMIT) {
  const zip = await loadPackage(bytes, limit);
  const [main, comments] = await Promise.all([partText(zip, MAIN), partText(zip, COMMENTS)]);
  return { changes: countChanges(main), comments: readComments(comments) };
}

/**
 * The main document with every change rejected (`accept` false) or accepted,
 * and a placeholder run after every comment range's end.
 */
export function resolveChanges(xml, accept) {
  const prefix = wordPrefix(xml);
  const delText = `${prefix}delText`;
  const rangeEnd = `${prefix}commentRangeEnd`;
  const out = [];
  const stack = [];
  let dropping = 0;
  const placeholder = (id) =>
    id !== null && PLAIN_ID.test(id)
      ? `<${prefix}r><${prefix}t xml:space="preserve">${PLACEHOLDER_OPEN}${id}${PLACEHOLDER_CLOSE}</${prefix}t></${prefix}r>`
      : "";
  // "drop": the element goes with its content; "unwrap": only its tags go.
  const actionOf = (name) => {
    const kind = changeKind(name, prefix);
    if (!kind) return "keep";
    return (kind === "added") === accept ? "unwrap" : "drop";
  };
  const renamed = (raw) => (accept ? raw : raw.replace(delText, `${prefix}t`));

  for (const token of tokens(xml)) {
    if (token.kind === "open") {
      const action = actionOf(token.name);
      stack.push({ name: token.name, action, id: token.name === rangeEnd ? attribute(token.raw, `${prefix}id`) : null });
      if (action === "drop") dropping += 1;
      if (dropping === 0 && action === "keep") out.push(token.name === delText ? renamed(token.raw) : token.raw);
    } else if (token.kind === "close") {
      const at = stack.map((f) => f.name).lastIndexOf(token.name);
      if (at < 0) {
        if (dropping === 0) out.push(token.raw);
        continue;
      }
      // Elements left open inside it close with it.
      for (let i = stack.length - 1; i >= at; i--) {
        const frame = stack[i];
        const visible = dropping === 0;
        if (frame.action === "drop") dropping -= 1;
        if (i === at && visible && frame.action === "keep") {
          out.push(token.name === delText ? renamed(token.raw) : token.raw);
          if (token.name === rangeEnd) out.push(placeholder(frame.id));
        }
      }
      stack.length = at;
    } else if (token.kind === "empty") {
      // An empty change element goes in both copies.
      if (dropping > 0 || actionOf(token.name) !== "keep") continue;
      out.push(token.name === delText ? renamed(token.raw) : token.raw);
      if (token.name === rangeEnd) out.push(placeholder(attribute(token.raw, `${prefix}id`)));
    } else if (dropping === 0) {
      out.push(token.raw);
    }
  }
  return out.join("");
}

/** The package twice, packed again: {rejected, accepted} as bytes. */
export async function splitChanges(bytes) {
  const make = async (accept) => {
    const zip = await loadPackage(bytes);
    const file = zip.file(MAIN);
    if (file) zip.file(MAIN, resolveChanges(await file.async("string"), accept));
    return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
  };
  const rejected = await make(false);
  const accepted = await make(true);
  return { rejected, accepted };
}
