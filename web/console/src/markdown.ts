// Model output as Markdown: formulas through KaTeX, then the whole HTML sanitised.
import DOMPurify from "dompurify";
import katex from "katex";
import { Marked } from "marked";

const marked = new Marked({ gfm: true, breaks: true, async: false });

// $$…$$ (display) and $…$ (inline, not across lines, not "$ 5"); code spans and blocks are left alone.
const MATH = /(```[\s\S]*?```|`[^`\n]*`)|\$\$([\s\S]+?)\$\$|\$([^\s$](?:[^$\n]*?[^\s$])?)\$/g;

function math(tex: string, display: boolean): string {
  return katex.renderToString(tex, { displayMode: display, throwOnError: false, output: "htmlAndMathml" });
}

export function renderMarkdown(text: string): string {
  const stash: string[] = [];
  const withMath = text.replace(MATH, (whole, code: string | undefined, block: string | undefined, inline: string | undefined) => {
    if (code !== undefined) return whole;
    stash.push(math(block ?? inline ?? "", block !== undefined));
    return `\uE000${stash.length - 1}\uE001`;
  });
  let html = marked.parse(withMath) as string;
  html = html.replace(/\uE000(\d+)\uE001/g, (_, i: string) => stash[Number(i)] ?? "");
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true, mathMl: true } });
}
