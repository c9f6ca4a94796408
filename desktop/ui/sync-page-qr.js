// The QR code of a pairing link, drawn from the library's module matrix as SVG rectangles. The
// library (Debian's qrcode-generator, copied into the page bundle at build time as qrcode.js and
// loaded as a classic script) only computes the matrix; none of its HTML or tag output is used.

import { linkFitsQr } from "./sync-page-store.js";

export const QR_PIXELS = 160;
export const QR_QUIET_MODULES = 4;
const SVG_NS = "http://www.w3.org/2000/svg";

/** The module matrix of a link at level L in byte mode (UTF-8), or null when it cannot be made. */
export function qrMatrix(link, factory = globalThis.qrcode) {
  if (typeof factory !== "function" || !linkFitsQr(link)) return null;
  try {
    if (factory.stringToBytesFuncs?.["UTF-8"]) factory.stringToBytes = factory.stringToBytesFuncs["UTF-8"];
    const qr = factory(0, "L");
    qr.addData(String(link), "Byte");
    qr.make();
    const n = qr.getModuleCount();
    const rows = [];
    for (let r = 0; r < n; r += 1) {
      const row = [];
      for (let c = 0; c < n; c += 1) row.push(qr.isDark(r, c));
      rows.push(row);
    }
    return rows;
  } catch {
    return null;
  }
}

/** An SVG element 160 px square with a quiet zone of four modules, titled for screen readers. */
export function qrSvg(matrix, title, doc = globalThis.document) {
  const n = matrix.length;
  const side = n + QR_QUIET_MODULES * 2;
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", `0 0 ${side} ${side}`);
  svg.setAttribute("width", String(QR_PIXELS));
  svg.setAttribute("height", String(QR_PIXELS));
  svg.setAttribute("shape-rendering", "crispEdges");
  svg.setAttribute("role", "img");
  svg.setAttribute("class", "qr");
  const label = doc.createElementNS(SVG_NS, "title");
  label.textContent = title;
  svg.append(label);
  const bg = doc.createElementNS(SVG_NS, "rect");
  bg.setAttribute("width", String(side));
  bg.setAttribute("height", String(side));
  bg.setAttribute("fill", "#ffffff");
  svg.append(bg);
  let d = "";
  for (let r = 0; r < n; r += 1) {
    for (let c = 0; c < n; c += 1) {
      if (matrix[r][c]) d += `M${c + QR_QUIET_MODULES} ${r + QR_QUIET_MODULES}h1v1h-1z`;
    }
  }
  const path = doc.createElementNS(SVG_NS, "path");
  path.setAttribute("d", d);
  path.setAttribute("fill", "#000000");
  svg.append(path);
  return svg;
}
