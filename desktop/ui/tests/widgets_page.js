// A page of the shared widgets for the browser tests: a tooltip anchor, a switch that may refuse,
// and buttons that open stacked dialogs.
import { h, append, iconButton, switchControl, button, dialog } from "../shared.js";

const root = document.getElementById("root");
const log = [];
const tipped = iconButton({ iconName: "gear", label: "Settings" });
tipped.id = "tipped";
const sw = switchControl({ label: "Refusing", onClick: (e) => { if (window.__refuse) e.preventDefault(); }, onChange: (v) => log.push(`switch:${v}`) });
sw.id = "switch";
const opener = button({ label: "Open" });
opener.id = "opener";
opener.addEventListener("click", () => {
  const first = dialog({
    title: "First", body: [h("input", { id: "in1" }), h("input", { id: "in2" })],
    footer: [button({ label: "Deeper", onClick: () => {
      dialog({ title: "Second", body: [h("input", { id: "deep" })], onClose: () => log.push("close:second") });
    } })],
    onClose: () => log.push("close:first"),
  });
  first.el.id = "first";
});
append(root, h("p", {}, "widgets"), tipped, sw, opener, h("button", { id: "other", type: "button" }, "other"));
window.__widgets = { log };
