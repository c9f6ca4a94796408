// Entry of "settings.html": the page draws itself with the program's own bridge.
import { startSettingsPage } from "./settings.js";

startSettingsPage().catch((e) => console.error("settings page failed to start", e));
