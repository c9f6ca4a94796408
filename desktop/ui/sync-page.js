// The settings window's sync page: the LAN view (no group, join flow, group with its devices),
// the cloud view (status banners, devices, recovery code, sign-out), the media section both share
// and the pairing offer with its QR code. It draws the stores of sync-page-store.js.

import { h, button, switchControl, banner, dialog, formatBytes, createStore, devicePlatform, relativeTime, FILE_SYNC_LIMITS_MB } from "./shared.js";
import { accountErrorText } from "./i18n.js";
import { segmented, settingRow, section, suffixEditor, countdown } from "./settings-widgets.js";
import { autoDownloadChoices, autoDownloadPatch, autoDownloadShown, cloudStatus } from "./settings-logic.js";
import {
  syncView, PairingOffer, offerView, JoinFlow, PeerDevices, MediaSection, visiblePoller, fileLimitDisabled,
  cloudDeviceOnline, PAIRING_INPUT_MAX_BYTES, setChanged,
} from "./sync-page-store.js";
import { qrMatrix, qrSvg } from "./sync-page-qr.js";

const PROBLEM_BANNERS = {
  removed: { title: "syncStateRevoked", body: "peerRemovedBody" },
  roster_conflict: { title: "peerConflictTitle", body: "peerConflictBody" },
  group_moved: { title: "peerMovedTitle", body: "peerMovedBody" },
  local_network_denied: { title: "peerNetDeniedTitle", body: "peerNetDeniedBody" },
  listen_failed: { title: "peerListenFailedTitle", body: null },
};

export function createSyncPage(ctx) {
  const { bridge, timers } = ctx;
  const t = (k, v) => ctx.t(k, v);
  const ui = createStore({ banner: null, error: null, cloudDevices: null, usage: null, serverInfo: null, devicesFailed: false, busy: null });
  const set = (p) => ui.setState(p);
  const lanOffer = new PairingOffer(bridge, { lan: true, timers });
  const cloudOffer = new PairingOffer(bridge, { lan: false, timers });
  const join = new JoinFlow(bridge, { locale: ctx.locale, timers, onJoined: (name) => {
    set({ banner: name ? { key: "peerJoinedGroup", values: { name } } : { key: "peerJoinedGroupUnnamed", values: {} } });
    ctx.peer.read();
  } });
  const devices = new PeerDevices(bridge);
  const media = new MediaSection(bridge);
  const offs = [devices.connect()];
  const subs = new Set();
  const notify = () => { for (const fn of subs) fn(); };
  for (const s of [ui, lanOffer, cloudOffer, join, devices, media]) offs.push(s.subscribe(notify));

  const readCloud = async () => {
    const info = ctx.account.getState().info;
    if (syncView(info) !== "cloud") return;
    const [list, usage, serverInfo] = await Promise.all([
      bridge.account.listDevices().catch(() => null), bridge.account.accountUsage().catch(() => null),
      info.serverUrl ? bridge.account.serverInfo(info.serverUrl).catch(() => null) : Promise.resolve(null)]);
    setChanged(ui, { cloudDevices: Array.isArray(list) ? list : ui.getState().cloudDevices, devicesFailed: !Array.isArray(list), usage, serverInfo });
  };
  const pollers = [visiblePoller(() => media.read(), { timers }), visiblePoller(readCloud, { timers })];
  const visible = () => globalThis.document?.visibilityState !== "hidden";
  const onVis = () => { for (const p of pollers) p.setVisible(visible() && ctx.nav.getState().page === "sync"); };
  globalThis.document?.addEventListener?.("visibilitychange", onVis);
  offs.push(() => globalThis.document?.removeEventListener?.("visibilitychange", onVis));
  offs.push(ctx.nav.subscribe(onVis));
  onVis();

  const act = async (name, fn, after) => {
    set({ busy: name, error: null });
    try { const r = await fn(); after?.(r); } catch (e) { set({ error: accountErrorText(ctx.locale, e) }); } finally { set({ busy: null }); }
  };

  // ------------------------------------------------------------------------------------------

  function render() {
    const info = ctx.account.getState().info;
    const view = syncView(info);
    const { banner: note, error } = ui.getState();
    return [
      note && banner({ tone: "info", title: t(note.key, note.values), ghost: { label: t("peerJoinedDismiss"), onClick: () => set({ banner: null }) } }),
      error && banner({ tone: "danger", title: error }),
      ...[lanOffer, cloudOffer].map((o) => endNote(o)),
      view === "cloud" ? cloudView(info) : lanView(),
      mediaSection(),
    ];
  }

  /** The note of an offer whose run ended: a device added, or why it failed. */
  function endNote(offerStore) {
    const note = offerStore.getState().ended;
    if (!note) return null;
    return banner({ tone: /^(device|peerDevice)/.test(note.key) ? "info" : "warn", title: t(note.key, note.values),
      ghost: { label: t("peerJoinedDismiss"), onClick: () => offerStore.store.setState({ ended: null }) } });
  }

  function lanView() {
    const reader = ctx.peer.getState();
    if (reader.failed && !reader.state) {
      return banner({ tone: "warn", title: t("peerStateLoadFailed"), primary: { label: t("settingsRetry"), onClick: () => ctx.peer.read() } });
    }
    const state = reader.state;
    if (join.getState().open) return joinView();
    if (!state?.group) {
      return section(null, h("p", { class: "setting-hint" }, t("peerLocalDesc")),
        h("div", { class: "button-row" },
          button({ label: t("syncEnableButton"), variant: "primary", loading: ui.getState().busy === "enable",
            onClick: () => act("enable", () => bridge.peer.enableSync(), () => { ctx.peer.read(); set({ banner: { key: "peerEnabledNext", values: {} } }); }) }),
          button({ label: t("syncJoinButton"), onClick: () => join.open() })),
        h("p", { class: "setting-hint" }, t("syncEnableHint")));
    }
    const g = state.group;
    const problem = state.problem;
    const pb = PROBLEM_BANNERS[problem];
    const problemActions = {
      removed: { label: t("syncRejoin"), onClick: () => join.open() },
      local_network_denied: { label: t("permOpenSettings"), onClick: () => bridge.openPermissionSettings("localNetwork").catch(() => set({ error: t("peerOpenSettingsFailed") })) },
      listen_failed: { label: t("settingsRetry"), onClick: () => act("listen", () => bridge.peer.retryListen(), () => ctx.peer.read()) },
    };
    return [
      pb && banner({ tone: "danger", title: t(pb.title), primary: problemActions[problem],
        body: t(pb.body ?? { mac: "lanListenHelpMac", win: "lanListenHelpWin" }[ctx.platform] ?? "lanListenHelpLinux") }),
      section(t("modeLanTitle"),
        h("div", { class: "status-card" },
          h("div", { class: "setting-label" }, g.role === "host" ? t("peerStatusLineHost") : t("peerStatusLine", { n: g.deviceCount, size: formatBytes(g.localBytes) })),
          g.role === "host" && h("div", { class: "setting-hint" }, t("peerStatusLine", { n: g.deviceCount, size: formatBytes(g.localBytes) })),
          problem === "no_peers" && h("div", { class: "setting-hint" }, t("peerNoPeersHint")))),
      lanDevices(g),
      section(null, settingRow({ label: t("signOut"), hint: t("signOutHint"), control: button({ label: t("signOut"), variant: "danger", onClick: () => confirmLeave(g) }) })),
    ];
  }

  function lanDevices(g) {
    const d = devices.getState();
    const host = g.role === "host";
    const hostConnected = (d.devices ?? []).some((x) => x.isHost && (x.isSelf || x.link === "connected"));
    const offer = lanOffer.getState();
    return section(t("devicesTitle"),
      d.failed && h("div", { class: "field-error" }, t("peerDevicesLoadFailed")),
      d.devices === null && !d.failed && h("p", { class: "setting-hint" }, t("devicesLoading")),
      (d.devices ?? []).map((x) => h("div", { class: "device-row" },
        h("span", { class: "device-name" }, x.name || t("deviceUnknown")),
        h("span", { class: "setting-hint" }, [devicePlatform(x.platform).label, x.isSelf ? t("deviceThis") : "", x.isHost ? t("deviceHost") : "",
          !x.isSelf && x.link === "connected" ? t("deviceOnline") : "",
          !x.isSelf && x.link !== "connected" && typeof x.lastSeenAt === "number" ? t("deviceLastSeen", { time: relativeTime(x.lastSeenAt, Date.now(), t) }) : ""]
          .filter(Boolean).join(" · ")),
        host && !x.isSelf && button({ label: t("deviceRemove"), size: "sm", variant: "ghost", loading: d.removing === x.id, onClick: () => confirmRemove(x, () => devices.remove(x.id)) }))),
      d.error && h("div", { class: "field-error" }, t(d.error.key, d.error.values)),
      host && h("div", { class: "button-row" },
        button({ label: t("pairingAdd"), variant: "primary", onClick: () => lanOffer.show() }),
        (d.devices ?? []).some((x) => !x.isSelf) && button({ label: t("devicesRemoveOthers"), variant: "ghost", onClick: () => confirmRemoveOthers() })),
      host && !offer.hidden && offerBox(lanOffer, "peerAddHint"),
      !host && h("div", { class: "button-row" },
        button({ label: g.handover === "pending" ? t("peerHandoverPending") : t("peerMakeHost"), disabled: !hostConnected || g.handover === "pending",
          loading: ui.getState().busy === "host", onClick: () => act("host", () => bridge.peer.makeThisDeviceHost(), () => ctx.peer.read()) }),
        button({ label: t("peerRebuild"), variant: "ghost", onClick: () => confirmRebuild() })),
      !host && !hostConnected && h("p", { class: "setting-hint" }, t("peerMakeHostNeedsHost")));
  }

  function joinView() {
    const s = join.getState();
    const empty = join.emptyText();
    const input = h("input", { type: "text", class: "pairing-input", attrs: { "aria-label": t("pairingInputLabel"), "data-focus-key": "pairing-input" } });
    for (const ev of ["copy", "cut", "dragstart"]) input.addEventListener(ev, (e) => e.preventDefault());
    input.addEventListener("input", () => {
      if (new TextEncoder().encode(input.value).length > PAIRING_INPUT_MAX_BYTES) join.store.setState({ inputError: "pairingInputInvalid" });
    });
    const back = button({ label: t("cancel"), variant: "ghost", onClick: () => join.close() });
    if (s.pairingId || s.end) {
      const status = s.status;
      return section(t("joinWaitingTitle"),
        status?.verifyCode && h("div", { class: "verify-code", attrs: { "aria-label": t("joinVerifyLabel") } }, status.verifyCode),
        !s.end && h("p", { class: "setting-hint" }, status?.serverUnreachable ? t("joinWaitingUnreachable") : t("joinWaitingHint")),
        s.end && h("div", { class: "field-error", attrs: { role: "alert" } }, t(s.end.key, s.end.values)),
        h("div", { class: "button-row" },
          s.end && s.host && button({ label: t("joinRetry"), variant: "primary", onClick: () => join.retry() }),
          s.end && button({ label: t("joinChooseOther"), onClick: () => join.chooseOther() }), back));
    }
    if (s.mode === "code") {
      return section(t("pairingJoinTitle"), h("p", { class: "setting-hint" }, t("peerJoinHint")),
        h("div", { class: "add-row" }, input, button({ label: t("pairingInputSubmit"), variant: "primary", loading: s.busy, onClick: () => join.enterCode(input.value) })),
        s.inputError && h("div", { class: "field-error" }, t(s.inputError)),
        h("div", { class: "button-row" }, button({ label: t("joinBackToNearby"), variant: "ghost", onClick: () => join.chooseOther() }), back));
    }
    return section(t("syncJoinButton"), h("p", { class: "setting-hint" }, t("joinNearbyHint")),
      h("div", { class: "host-list", attrs: { role: "list", "aria-label": t("joinNearbyListLabel") } },
        s.hosts.map((hst) => h("button", { type: "button", class: "host-row", attrs: { role: "listitem" }, onClick: () => join.chooseHost(hst.id) },
          h("span", { class: "device-name" }, hst.name), h("span", { class: "setting-hint" }, devicePlatform(hst.platform).label)))),
      empty && h("p", { class: "setting-hint", attrs: { role: "status" } }, t(empty.key, empty.values)),
      empty?.key === "joinNearbyScanFailed" && button({ label: t("settingsRetry"), size: "sm", onClick: () => join.startScan() }),
      h("div", { class: "button-row" }, button({ label: t("joinUseCode"), onClick: () => join.useCode() }), back));
  }

  function offerBox(offerStore, hintKey) {
    const st = offerStore.getState();
    if (st.loading) return h("p", { class: "setting-hint" }, t("pairingOfferLoading"));
    if (st.error) return h("div", { class: "field-error" }, t(st.error.key, st.error.values));
    const v = offerView(st, offerStore.now());
    if (!v) return null;
    const matrix = v.qr ? qrMatrix(v.qr) : null;
    return h("div", { class: "pairing-offer" },
      hintKey && h("p", { class: "setting-hint" }, t(hintKey)),
      v.code && h("div", { class: "pairing-code-row" }, h("code", { class: "pairing-code" }, v.code),
        button({ label: t("recoveryCopy"), size: "sm", disabled: v.expired, onClick: () => offerStore.copy("code") })),
      v.code && (v.qr
        ? [matrix && h("div", { class: "qr-box" }, qrSvg(matrix, t("pairingQr"))),
          button({ label: t("pairingCopyLink"), size: "sm", disabled: v.expired, onClick: () => offerStore.copy("link") })]
        : h("p", { class: "setting-hint" }, t("pairingQrTooLong"))),
      st.copied && h("div", { class: "setting-hint", attrs: { role: "status" } }, t(st.copied)),
      v.digits && h("div", { class: "digits-box" },
        v.peerName && h("div", { class: "setting-label" }, v.peerName),
        h("div", { class: "digits", attrs: { "aria-label": t("joinVerifyLabel") } }, v.digits),
        v.canConfirm
          ? button({ label: t("confirm"), variant: "primary", loading: st.confirming, onClick: () => offerStore.confirm() })
          : h("p", { class: "setting-hint" }, t("pairingWaitingNewDevice"))),
      // The window's clock rewrites the seconds and the spoken reading in place.
      v.expired
        ? h("div", { class: "setting-hint" }, t("pairingOfferExpired"))
        : h("div", { class: "setting-hint", attrs: { "aria-label": t(v.reading.key, v.reading.values), "data-spoken": "pairing" } },
          countdown({ t, key: "pairingCountdown", expiresAtMs: v.expiresAtMs, now: offerStore.now() })),
      button({ label: t("cancel"), size: "sm", variant: "ghost", onClick: () => offerStore.cancel() }));
  }

  function cloudView(info) {
    const status = info.status ?? { state: "idle", pendingOps: 0 };
    const revoked = status.state === "revoked";
    const usable = !revoked && status.issue !== "keychain";
    const { cloudDevices, usage, serverInfo, devicesFailed, busy } = ui.getState();
    const cs = cloudStatus(status);
    const showSyncNow = usable && (status.pendingOps > 0 || status.state === "offline" || status.state === "syncing");
    const rename = serverInfo && serverInfo.legacy === false && Array.isArray(serverInfo.features) && serverInfo.features.includes("device_rename");
    const now = Date.now();
    return [
      revoked && banner({ tone: "danger", title: t("syncRevokedBanner"), body: t("syncRevokedBody"), primary: { label: t("syncRejoin"), onClick: () => openRepair() } }),
      status.issue === "keychain" && banner({ tone: "danger", title: t("syncKeychainBanner"), body: t("syncKeychainBody"), primary: { label: t("syncRejoin"), onClick: () => openRepair() } }),
      status.paused && banner({ tone: "warn", title: t("syncPausedTitle"), body: t("syncPausedBody") }),
      usable && (status.state === "error" || status.issue === "engine_start") && banner({ tone: "danger",
        title: t(status.issue === "engine_start" ? "syncStartFailed" : "syncErrorBanner"), body: status.message ?? t("syncErrorHint"),
        primary: { label: t("settingsRetry"), loading: busy === "now", onClick: () => act("now", () => bridge.account.syncNow()) } }),
      status.cloudFull && banner({ tone: "warn", title: t("cloudFullTitle"), body: t("cloudFullBody") }),
      !cloudOffer.getState().hidden && offerBox(cloudOffer, null),
      section(t("modeCloudTitle"),
        h("div", { class: "status-card" }, h("span", { class: ["status-dot", `dot-${cs.dot}`] }), h("span", { class: "setting-label" }, t(cs.key)),
          status.pendingOps > 0 && h("span", { class: "setting-hint" }, t("syncPending", { count: status.pendingOps })),
          showSyncNow && button({ label: status.state === "syncing" ? t("syncNowRunning") : t("syncNow"), size: "sm", loading: busy === "now",
            onClick: () => act("now", () => bridge.account.syncNow()) })),
        settingRow({ label: t("accountIdLabel"), hint: info.accountId ?? "" }),
        settingRow({ label: t("accountServerRow"), hint: info.serverUrl ?? "" }),
        String(info.serverUrl ?? "").startsWith("http://") && banner({ tone: "warn", title: t("accountHttpWarningTitle"), body: t("accountHttpWarningBody") })),
      section(t("devicesTitle"),
        devicesFailed && h("div", { class: "field-error" }, t("devicesRefreshFailed")),
        cloudDevices === null && !devicesFailed && h("p", { class: "setting-hint" }, t("devicesLoading")),
        usage && typeof usage === "object" && h("p", { class: "setting-hint" }, [
          usage.maxDevices === null ? t("usageDevicesNoLimit", { used: usage.deviceCount }) : t("usageDevices", { used: usage.deviceCount, max: usage.maxDevices }),
          usage.quotaBytes === null ? t("usageSpaceNoLimit", { used: formatBytes(usage.usedBytes) || "0 B" }) : t("usageSpace", { used: formatBytes(usage.usedBytes) || "0 B", quota: formatBytes(usage.quotaBytes) }),
          typeof usage.retentionDays === "number" ? t("usageRetention", { days: usage.retentionDays }) : ""].filter(Boolean).join(" · ")),
        (cloudDevices ?? []).filter((d) => d && typeof d.id === "string").map((d) => h("div", { class: "device-row" },
          h("span", { class: "device-name" }, d.name || t("deviceUnknown")),
          h("span", { class: "setting-hint" }, [devicePlatform(d.platform).label, d.current ? t("deviceThis") : "",
            cloudDeviceOnline(d, status, now) ? t("deviceOnline") : (typeof d.lastSeen === "number" ? t("deviceLastSeen", { time: relativeTime(d.lastSeen, now, t) }) : t("deviceNeverSeen")),
            Array.isArray(usage?.pausedDeviceIds) && usage.pausedDeviceIds.includes(d.id) ? t("devicePaused") : ""].filter(Boolean).join(" · ")),
          rename && button({ label: t("deviceRename"), size: "sm", variant: "ghost", onClick: () => openRename(d) }),
          !d.current && usable && button({ label: t("deviceRemove"), size: "sm", variant: "ghost",
            onClick: () => confirmRemove(d, () => act("remove", () => bridge.account.removeDevice(d.id), readCloud)) }))),
        usable && h("div", { class: "button-row" },
          button({ label: t("pairingAdd"), variant: "primary", onClick: () => cloudOffer.show() }),
          (cloudDevices ?? []).some((d) => !d.current) && button({ label: t("devicesRemoveOthers"), variant: "ghost", onClick: () => confirmCloudRemoveOthers() }))),
      usable && section(null, settingRow({ label: t("recoveryGenerate"), hint: t("recoveryGenerateHint"),
        control: button({ label: t("recoveryGenerate"), loading: busy === "recovery", onClick: () => act("recovery", () => bridge.account.recoveryCodeGenerate(), showRecovery) }) })),
      section(null, settingRow({ label: t("signOut"), hint: t("signOutHint"), control: button({ label: t("signOut"), variant: "danger", onClick: () => confirmLogout(status) }) })),
    ];
  }

  function mediaSection() {
    const s = ctx.settings.getState().settings;
    const m = media.getState();
    const inGroup = Boolean(ctx.peer.getState().state?.group);
    const save = (patch) => ctx.save(patch);
    const sw = (key, label, hint, disabled = false) => settingRow({ label: t(label), hint: hint && t(hint),
      control: switchControl({ checked: Boolean(s[key]), label: t(label), disabled, onChange: (v) => save({ [key]: v }) }) });
    const listKey = s.syncFileFilter === "include" ? "syncFileInclude" : "syncFileExclude";
    return [
      section(null, sw("autoClipboard", "autoClipboardLabel", "autoClipboardHint")),
      section(t("mediaSectionTitle"),
        sw("syncImages", "syncImagesLabel", inGroup ? "syncImagesHintPeer" : "syncImagesHint"),
        sw("syncFiles", "syncFilesLabel", s.recordFiles ? (inGroup ? "syncFilesHintPeer" : "syncFilesHint") : "syncFilesNeedRecord", !s.recordFiles),
        s.syncFiles && [
          settingRow({ label: t("fileMaxLabel"), hint: typeof m.maxItemBytes === "number" ? t("fileMaxServer", { size: formatBytes(m.maxItemBytes) }) : t("fileMaxHint"),
            control: segmented({ label: t("fileMaxLabel"), value: s.syncFilesMaxMb,
              options: FILE_SYNC_LIMITS_MB.map((mb) => ({ value: mb, label: t("autoDownloadMb", { mb }), disabled: fileLimitDisabled(mb, m.maxItemBytes) })),
              onChange: (v) => save({ syncFilesMaxMb: Number(v) }) }) }),
          settingRow({ label: t("fileFilterLabel"), control: segmented({ label: t("fileFilterLabel"), value: s.syncFileFilter,
            options: [{ value: "exclude", label: t("fileFilterExclude") }, { value: "include", label: t("fileFilterInclude") }],
            onChange: (v) => save({ syncFileFilter: v }) }) }),
          suffixEditor({ list: s[listKey] ?? [], t, include: listKey === "syncFileInclude", onChange: (list) => save({ [listKey]: list }) }),
        ],
        settingRow({ label: t("autoDownloadLabel"), hint: t("autoDownloadHint"), control: segmented({ label: t("autoDownloadLabel"),
          value: autoDownloadShown(s), options: autoDownloadChoices(s.autoDownloadMb).map((c) => ({ value: c.value, label: t(c.key, c.values) })),
          onChange: (v) => save(autoDownloadPatch(Number(v))) }) }),
        m.blockedImages > 0 && banner({ tone: "warn", title: t("quotaFullTitle"), body: [t("quotaFullBody", { count: m.blockedImages }),
          m.usage ? (m.usage.quotaBytes === null ? t("quotaUsedOnly", { used: formatBytes(m.usage.usedBytes) })
            : t("quotaUsed", { used: formatBytes(m.usage.usedBytes), quota: formatBytes(m.usage.quotaBytes) })) : ""].filter(Boolean).join(" ") })),
    ];
  }

  // ------------------------------------------------------------------------------------------
  // Dialogs

  function confirmBox({ title, body, label, danger = true, run }) {
    const errorEl = h("div", { class: "field-error", attrs: { role: "alert" } });
    const d = dialog({ title, description: body, body: [errorEl], footer: [
      button({ label: t("cancel"), variant: "ghost", onClick: () => d.close() }),
      button({ label, variant: danger ? "danger" : "primary", onClick: async () => {
        try { await run(); d.close(); } catch (e) { errorEl.textContent = accountErrorText(ctx.locale, e); }
      } })] });
    return d;
  }

  const confirmRemove = (device, run) => confirmBox({ title: t("deviceRemoveTitle", { name: device.name }), body: t("deviceRemoveConfirm", { name: device.name }),
    label: t("deviceRemove"), run: async () => run() });
  const confirmRemoveOthers = () => confirmBox({ title: t("devicesRemoveOthersTitle"), body: t("devicesRemoveOthersBody"), label: t("deviceRemove"),
    run: async () => { await devices.removeOthers(t); } });
  const confirmCloudRemoveOthers = () => confirmBox({ title: t("devicesRemoveOthersTitle"), body: t("devicesRemoveOthersBody"), label: t("deviceRemove"),
    run: async () => {
      const others = (ui.getState().cloudDevices ?? []).filter((d) => !d.current);
      let ok = 0; const failed = []; let error = "";
      for (const d of others) {
        try { await bridge.account.removeDevice(d.id); ok += 1; } catch (e) { failed.push(d.name || d.id); error = accountErrorText(ctx.locale, e); }
      }
      if (failed.length) set({ error: t("devicesRemoveOthersPartial", { ok, names: failed.join(", "), error }) });
      readCloud();
    } });
  const confirmRebuild = () => confirmBox({ title: t("peerRebuildTitle"), body: t("peerRebuildBody"), label: t("peerRebuild"),
    run: async () => { await bridge.peer.rebuildGroup(); ctx.peer.read(); } });
  const confirmLeave = (g) => confirmBox({ title: t("signOutTitle"), body: [t("signOutBody"), g.role === "host" ? t("peerLeaveHostExtra") : ""].filter(Boolean).join(" "),
    label: t("signOut"), run: async () => { await bridge.peer.leaveSync(); ctx.peer.read(); } });
  const confirmLogout = (status) => confirmBox({ title: t("signOutTitle"), body: status.pendingOps > 0 ? t("signOutBodyPending", { count: status.pendingOps }) : t("signOutBody"),
    label: t("signOut"), run: async () => { await bridge.account.logout(); ctx.account.read(); } });

  function openRename(device) {
    const input = h("input", { type: "text", value: device.name ?? "", attrs: { "aria-label": t("deviceRenameLabel") } });
    confirmBox({ title: t("deviceRename"), body: t("deviceRenameLabel"), label: t("deviceRenameSave"), danger: false,
      run: async () => { await bridge.account.renameDevice(device.id, input.value.trim()); readCloud(); } }).body.append(input);
  }

  function showRecovery(answer) {
    const code = typeof answer?.code === "string" ? answer.code : "";
    if (!code) return;
    const status = h("div", { class: "setting-hint", attrs: { role: "status" } });
    const d = dialog({ title: t("recoveryModalTitle"), description: t("recoveryModalBody"), escapeCloses: false,
      body: [h("code", { class: "pairing-code" }, code), status],
      footer: [button({ label: t("recoveryCopy"), onClick: () => bridge.account.copyRecoveryCode(code).then(() => { status.textContent = t("recoveryCopied"); }, () => { status.textContent = t("recoveryCopyFailed"); }) }),
        button({ label: t("recoverySave"), variant: "primary", onClick: () => d.close() })] });
  }

  /** Re-pairing a revoked device: a code or link from another device, or the recovery code. */
  function openRepair() {
    const info = ctx.account.getState().info;
    const input = h("input", { type: "text", attrs: { "aria-label": t("pairingInputLabel") } });
    for (const ev of ["copy", "cut", "dragstart"]) input.addEventListener(ev, (e) => e.preventDefault());
    const recovery = h("input", { type: "text", attrs: { "aria-label": t("recoverCodeLabel"), placeholder: t("recoverCodePlaceholder") } });
    const errorEl = h("div", { class: "field-error", attrs: { role: "alert" } });
    const fail = (e) => { errorEl.textContent = accountErrorText(ctx.locale, e); };
    const d = dialog({ title: t("pairingRepairTitle"), description: t("pairingJoinHint"),
      body: [h("label", { class: "field-label" }, t("pairingInputLabel")), input, h("p", { class: "setting-hint" }, t("pairingJoinPasteHint")),
        h("label", { class: "field-label" }, t("recoverCodeLabel")), recovery, h("p", { class: "setting-hint" }, t("recoveryJoinHint")), errorEl],
      footer: [button({ label: t("cancel"), variant: "ghost", onClick: () => d.close() }),
        button({ label: t("syncRecoveryLink"), onClick: async () => {
          try {
            const server = await bridge.account.serverInspect(info?.serverUrl ?? info?.lastServerUrl ?? info?.defaultServerUrl);
            await bridge.account.joinWithRecoveryCode(server?.serverUrl ?? info?.serverUrl, recovery.value.trim());
            d.close();
            ctx.account.read();
          } catch (e) { fail(e); }
        } }),
        button({ label: t("pairingJoinButton"), variant: "primary", onClick: async () => {
          const text = input.value.trim();
          if (!text || new TextEncoder().encode(text).length > PAIRING_INPUT_MAX_BYTES) { errorEl.textContent = t("pairingInputInvalid"); return; }
          try {
            const seen = await bridge.account.pairingInspect(text, null);
            if (seen?.needsManualServer) { errorEl.textContent = t("pairingCodeNeedsHost"); return; }
            const run = await bridge.account.pairingEnter(text, seen?.serverUrl ?? info?.serverUrl ?? null);
            d.close();
            cloudOffer.attach(run.pairingId);
          } catch (e) { fail(e); }
        } })] });
  }

  return {
    render,
    subscribe(fn) { subs.add(fn); return () => subs.delete(fn); },
    dispose() {
      for (const off of offs) off();
      for (const p of pollers) p.stop();
      lanOffer.stop();
      cloudOffer.stop();
      join.close();
    },
  };
}
