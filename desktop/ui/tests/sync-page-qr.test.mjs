import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { qrMatrix } from "../sync-page-qr.js";

const LIBRARY = "/usr/share/nodejs/qrcode-generator/qrcode.js";
const factory = existsSync(LIBRARY) ? createRequire(import.meta.url)(LIBRARY) : null;

// The three finder patterns of a QR symbol: a dark 7×7 ring around a 3×3 core.
function hasFinder(m, r0, c0) {
  for (let r = 0; r < 7; r += 1) {
    for (let c = 0; c < 7; c += 1) {
      const ring = r === 0 || r === 6 || c === 0 || c === 6;
      const core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      if (m[r0 + r][c0 + c] !== (ring || core)) return false;
    }
  }
  return true;
}

test("a pairing link gives a square matrix with its finder patterns", { skip: !factory && "qrcode-generator is not installed" }, () => {
  const m = qrMatrix("zorvane://pair?v=1&server=https%3A%2F%2Fsync.example.com%3A8443&fp=ab12#ABCD-EFGH-JKLM", factory);
  const n = m.length;
  assert.ok(n >= 21 && (n - 17) % 4 === 0, `module count ${n}`);
  assert.ok(m.every((row) => row.length === n));
  assert.ok(hasFinder(m, 0, 0) && hasFinder(m, 0, n - 7) && hasFinder(m, n - 7, 0));
});

test("links past 2,048 UTF-8 bytes or without the library give no matrix", { skip: !factory && "qrcode-generator is not installed" }, () => {
  assert.equal(qrMatrix("x".repeat(2049), factory), null);
  assert.notEqual(qrMatrix("é".repeat(1024), factory), null, "2,048 bytes of two-byte characters still fit");
  assert.equal(qrMatrix("zorvane://pair#A", undefined), null);
});
