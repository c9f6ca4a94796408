// The page bundle never hands a string to the HTML parser: item, device, peer and server text
// reaches the DOM only as text nodes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("..", import.meta.url));
const FORBIDDEN = /innerHTML|outerHTML|insertAdjacentHTML|document\s*\.\s*write|srcdoc/i;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name === "tests" || name === "node_modules") continue;
      yield* files(path);
    } else yield path;
  }
}

test("no HTML-string sink anywhere in the page bundle", () => {
  const found = [];
  let scanned = 0;
  for (const path of files(ui)) {
    scanned += 1;
    readFileSync(path, "utf8").split("\n").forEach((line, i) => {
      if (FORBIDDEN.test(line)) found.push(`${relative(ui, path)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.ok(scanned > 0);
  assert.deepEqual(found, []);
});
