// The settings page's words for refused settings and stopped clears, fed the replies exactly as
// the native side built them: the file the native test wrote (ZORVANE_PAGE_REPLIES names it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { SettingsStore } from "../settings-store.js";
import { clearHistory, clearHistoryFailure } from "../settings-logic.js";
import { settingsErrorText, t } from "../i18n.js";
import { SETTINGS_DEFAULTS } from "../shared.js";
import { fakeBridge } from "./fake_bridge.mjs";

const file = process.env.ZORVANE_PAGE_REPLIES;
if (!file) throw new Error("ZORVANE_PAGE_REPLIES names the replies the native test wrote");
const { replies } = JSON.parse(readFileSync(file, "utf8"));
// The rejection a page receives for the named reply.
const rejection = (name) => {
  const r = replies[name];
  assert.ok(r, `the native side built no reply "${name}"`);
  assert.equal(r.ok, false, name);
  return JSON.parse(r.json);
};

test("a setting refused on a damaged history says the file must be moved aside; others ask for a retry", async () => {
  const damaged = rejection("set_settings on a damaged settings page");
  const file = damaged.slice("HISTORY_DAMAGED:".length);
  assert.ok(file.endsWith("zorvane.db"), damaged);
  const cases = [
    ["set_settings on a damaged settings page",
      `The history file ${file} is damaged, so settings cannot be saved until it is moved aside. Quit Zorvane and move the file (with the files beside it whose names end in -wal and -shm, if they are there) into another folder, keeping it; Zorvane then starts with an empty history. Export history first saves what can still be read.`,
      `历史文件 ${file} 已损坏，移走之前无法保存设置。请退出 Zorvane，把该文件（连同旁边名称以 -wal 和 -shm 结尾的文件，如果有）移到另一个文件夹并保留；Zorvane 随后将以空的历史记录启动。请先用“导出历史”保存仍能读取的内容。`],
    ["set_settings refused by the store",
      "Setting not saved and was put back. Try changing it again.", "设置未保存，已恢复原值。请再改一次。"],
  ];
  for (const [name, en, zh] of cases) {
    const reject = rejection(name);
    const { bridge } = fakeBridge({
      get_settings: { ...SETTINGS_DEFAULTS }, get_hotkey_error: null, set_settings: () => Promise.reject(reject),
    });
    const s = new SettingsStore(bridge);
    await s.load();
    await s.save({ maxItems: 20000 });
    const { error } = s.getState();
    assert.equal(settingsErrorText("en", error), en, name);
    assert.equal(settingsErrorText("zh-CN", error), zh, name);
  }
});

test("a LAN clear that stopped part-way says how many items went and that clearing again finishes", async () => {
  const partial = rejection("peer_clear_history stopped after its first batch");
  const none = rejection("peer_clear_history stopped in its first batch");
  const cases = [
    [partial, `500 items were removed before the clear stopped. Clear history again to finish. (${partial.message})`,
      `清除在中途停止，已删除 500 条。再次清除历史即可完成。（${partial.message}）`],
    [none, `Nothing was removed. Try again in a moment. (${none.message})`, `未删除任何内容，请稍后重试。（${none.message}）`],
  ];
  for (const [reply, en, zh] of cases) {
    const { bridge } = fakeBridge({ peer_clear_history: () => Promise.reject(reply) });
    const error = await clearHistory(bridge, { inGroup: true, scope: "everywhere" }).then(() => null, (e) => e);
    assert.ok(error, JSON.stringify(reply));
    const { key, values } = clearHistoryFailure(error);
    assert.equal(t("en", key, values), en);
    assert.equal(t("zh-CN", key, values), zh);
  }
});
