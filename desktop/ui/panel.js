// The panel page: one bridge, one store, connected and refreshed at once while the language is
// still being chosen; the view is drawn once the language is known.
import { DesktopBridge } from "./bridge.js";
import { resolveLocale, applyDocumentLocale } from "./shared.js";
import { translator } from "./i18n.js";
import { PanelStore } from "./panel_store.js";
import { mountPanel } from "./panel_view.js";

const root = document.getElementById("root");
const bridge = new DesktopBridge();
const store = new PanelStore(bridge);
store.connect();
store.refresh();

const commit = () => store.commitPendingDelete();
window.addEventListener("pagehide", commit);
window.addEventListener("beforeunload", commit);

let view = null;
const draw = (locale) => {
  applyDocumentLocale(locale);
  view?.dispose();
  view = mountPanel(root, { store, bridge, t: translator(locale), locale, platform: bridge.platform });
  root.removeAttribute("aria-busy");
};

resolveLocale({ bridge, onLater: draw }).then(draw);
