// The classic settings page opened by itself (not in the frameset) keeps its session as an operator uses
// it, in Chromium with its back/forward cache and popup blocker on, the decoder reached by the machine's
// own name and a page of another site on a name of its own on another loopback address (127.0.0.2).
//
// "/right/" typed, then its "FM Output" link followed: the address names the session's key.
//  1. A reload, Back then Forward, and the same address in a second tab whose first tab is then closed:
//     the page stays live on its key each time; once every page is closed, every place is free.
//  2. The page of another site, in a window of its own, keeps two image loads of "/st?..." in flight (each
//     opens a session): ten clicks on the "FM Output" link of the top page each give a live page.
//  3. The same key in a tab of its own, whichever tab leaves first: the top page's "FM Output" link opened
//     with a middle click, then the first tab closed or sent to "/st"; a settings frame's link opened with
//     a middle click, then the frameset's tab closed. The new tab stays live on the key. The index frame's
//     link opened with a middle click (the page tree in a tab of its own), then the frameset's tab closed:
//     at its keep-alive's next ask, up to 30 s later, the tree is live and its key answers.
//  4. With every WebSocket place taken (programs hold them) the page asks with plain requests: its second
//     tab, a duplicate that shares its session storage, reloaded and then closed while the page of another
//     site loads "/st?..." images. The first tab stays live on its key. Two tabs of a key on plain requests
//     (the second opened with a middle click or a Ctrl+click), both closed: every place is free at once.
//  5. The page tree in a tab of its own (the index frame's "FM Output" link opened with a middle click),
//     its frameset's tab closed: its place taken while its claim had run out, it is live again at its
//     keep-alive's next ask, on a key that answers. Then a stop and start of the decoder with it and the
//     settings page open at a typed "/right/10191" and at the linked address: all three come back live by
//     themselves on a new key, the page tree within its keep-alive's turn and the load of a new page.
// The page trees wait for their keep-alive's turns while other cases run: 4 runs before the trees of 3
// and 5 are opened, since it counts places; the trees then wait for their next turn while 2 and the rest
// of 3 run, and 1 runs while the tree of 5 waits for the turn after which the decoder is started again.
//
// usage: node standalone_page.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
    check, classicTab, decoderHome, finishDecoder, foreignSite, frameNamed, freePlaces, GUI_PLACES, httpGet, inBrowser, requireBrowser,
    runTest, sleep,
    startDecoder, stopDecoder, waitFor, webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node standalone_page.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const SITE_NAME = "elsewhere.test";
const SITE_ADDRESS = "127.0.0.2";
const FM_OUTPUT = 10191;
// A loaded machine takes long for a page's first replies, and a sanitized decoder for its start.
const LIVE_MS = 60000;
// Enough replies on the key for a session that is gone to show it: the page asks several times a second,
// and its first ask after its session ended gets the answer that ends it.
const STAYS_REPLIES = 20;
const CLICKS = 10;
// The page tree's keep-alive asks this often (its setInterval).
const TREE_KEEP_ALIVE_MS = 30000;
// A page tree by itself whose key is gone is live again by its keep-alive's next ask and a load or two.
const TREE_BACK_MS = TREE_KEEP_ALIVE_MS + 10000;

// Image loads of "/st?<n>", two in flight whenever the flood runs.
const floodPage = (base) => `<!DOCTYPE html><html><head><title>A page of another site</title></head><body>
<p>Nothing to see here</p><script>
    window.sent = 0;
    let running = false;
    const load = () => {
        if (!running) {
            return;
        }
        const image = new Image();
        image.onload = image.onerror = load;
        image.src = ${JSON.stringify(base)} + "/st?" + window.sent++;
    };
    window.flood = (on) => {
        const was = running;
        running = on;
        if (on && !was) {
            load();
            load();
        }
    };
</script></body></html>`;

// What the stand-alone settings page in `page` shows: its address, the key of its session, its update
// replies and whether its session ended; null while no such page is there.
const pageState = (page) => page.evaluate(() => (typeof SonmarixGui === "undefined" ? null : {
    url: window.location.href,
    key: SonmarixGui.state.key,
    replies: SonmarixGui.state.replies,
    transport: SonmarixGui.state.transport,
    expired: SonmarixGui.state.expired || document.getElementById("session_expired") !== null ||
        /no longer active/i.test(document.title),
})).catch(() => null);
// A page that is gone shows the decoder's 409 page, which has no script: that is told by its title.
const pageText = (page) => page.evaluate(() => `${document.title}: ${document.body ? document.body.innerText.slice(0, 200) : ""}`)
    .catch((e) => String(e));
const atPage = (url, pageId) => new RegExp(`/right/${pageId}(?:[,?]|$)`).test(url);
const shows = (state, pageId) => state !== null && !state.expired && state.replies >= 2 && atPage(state.url, pageId);
// Waits until the page shows `pageId` live; with `key`, on that key. A failed check names `what`.
async function live(page, pageId, what, key = null) {
    const ok = await waitFor(async () => {
        const state = await pageState(page);
        return shows(state, pageId) && (key === null || state.key === key);
    }, LIVE_MS);
    return check(ok, `${what}: the page does not show ${pageId} live${key === null ? "" : ` on key ${key}`}: ` +
                     `${JSON.stringify(await pageState(page))} ${await pageText(page)}`);
}
// Stays live for a while: its replies go on and its session does not end. With `beside`, the while lasts
// until that holds as well (what runs beside the page has had its chance to end the session).
async function staysLive(page, what, beside = async () => true) {
    const before = await pageState(page);
    const stayed = (state) => before !== null && state !== null && !state.expired && state.key === before.key &&
        state.replies > before.replies + STAYS_REPLIES;
    await waitFor(async () => {
        const state = await pageState(page);
        return state?.expired || (state !== null && state.key !== before?.key) || (stayed(state) && await beside());
    }, LIVE_MS);
    const after = await pageState(page);
    return check(stayed(after),
                 `${what}: the page did not stay live: ${JSON.stringify(before)} then ${JSON.stringify(after)} ` +
                 `${await pageText(page)}`);
}
// The top page typed, then its "FM Output" link followed; the key the page's address then names.
async function openLinked(context, base) {
    const page = await context.newPage();
    await page.goto(`${base}/right/`, { waitUntil: "load" });
    const link = `a[href*="right/${FM_OUTPUT},"]`;
    if (!check(await waitFor(async () => (await page.$(link)) !== null, LIVE_MS), "the top page shows no FM Output link")) {
        return { page, key: "" };
    }
    await page.click(link);
    if (!(await live(page, FM_OUTPUT, "the link followed"))) {
        return { page, key: "" };
    }
    const state = await pageState(page);
    check(state.url.endsWith(`?${state.key}`), `the linked address ${state.url} does not name the key ${state.key}`);
    return { page, key: state.key };
}

// What the page tree shown in `page` by itself shows: its address, the key that address names, whether it
// says its session is gone, and the page links it lists.
const treeState = (page) => page.evaluate(() => ({
    url: window.location.href,
    key: (/\?(-?\d+)$/.exec(window.location.search) || [])[1] || "",
    gone: /no longer active/i.test(document.body ? document.body.innerText : ""),
    links: document.querySelectorAll('a[href*="/left/"]').length,
})).catch(() => null);
// The asks of the page tree in `page` with a key (its keep-alive's "/update<key>/"), each with the key, the
// name the page gave itself, the status it got (0: the browser reported it failed) and when it ended (ms
// since the recording began), in the order they ended: a failure then shows whether the tree asked late or
// was answered with its key gone. The ask that found the key gone may be missing here, or be reported as
// failed: the page loads itself anew as that answer comes, and the request ends with the document it was of.
function recordTreeAsks(page) {
    const asks = [];
    const since = Date.now();
    const note = async (request, failed) => {
        const m = /\/update(-?\d+)\/$/.exec(new URL(request.url()).pathname);
        if (m !== null) {
            const response = failed ? null : await request.response().catch(() => null);
            asks.push({ key: m[1], page: request.headers()["x-gui-page"] ?? "", status: response ? response.status() : 0,
                        at: Date.now() - since });
        }
    };
    page.on("requestfinished", (request) => note(request, false));
    page.on("requestfailed", (request) => note(request, true));
    return asks;
}
// Whether the page tree shows `pageId` live on a key that answers: its address names the key, it lists its
// pages, and an ask with that key since the ask numbered `since` got 200.
const treeLive = async (page, asks, since, pageId) => {
    const state = await treeState(page);
    return state !== null && !state.gone && state.links > 0 && state.key !== "" &&
        new RegExp(`/left/${pageId}\\?`).test(state.url) &&
        asks.slice(since).some((a) => a.key === state.key && a.status === 200);
};

// Opens the link `selector` of `frame` (a page or a frame of one) with a middle click, which opens it in a
// new tab; the new tab.
async function middleClick(context, frame, selector) {
    const [tab] = await Promise.all([context.waitForEvent("page", { timeout: LIVE_MS }), frame.click(selector, { button: "middle" })]);
    await tab.waitForLoadState("load");
    return tab;
}

// The places of connections of messages: ten workers, three of them kept for plain requests.
const SOCKET_PLACES = 7;
// WebSocket connections of a program (a handshake without Origin) in every place of a connection of
// messages; a place that a page's socket, closing, still holds is asked for again until it is free. A ping
// every few seconds keeps them from the server's idle time-out. close() ends them all.
async function holdSocketPlaces(port) {
    const held = [];
    const since = Date.now();
    while (held.length < SOCKET_PLACES && Date.now() - since < LIVE_MS) {
        const socket = net.connect(port, "127.0.0.1");
        const head = await new Promise((resolve) => {
            let text = "";
            socket.on("data", (chunk) => {
                text += chunk.toString("latin1");
                if (text.includes("\r\n\r\n")) {
                    resolve(text);
                }
            });
            socket.on("error", () => resolve(text));
            socket.on("close", () => resolve(text));
            socket.write(`GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
                         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        });
        if (!head.startsWith("HTTP/1.1 101")) {
            socket.destroy();
            await sleep(200);
            continue;
        }
        socket.on("data", () => {});
        held.push(socket);
    }
    const ping = Buffer.from([0x89, 0x80, 1, 2, 3, 4]);
    const timer = setInterval(() => held.forEach((socket) => socket.write(ping)), 5000);
    return {
        count: held.length,
        close: () => {
            clearInterval(timer);
            held.forEach((socket) => socket.destroy());
        },
    };
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-standalone-page-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const site = await foreignSite(SITE_NAME, SITE_ADDRESS);
    let decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const browser = await launch([OWN_NAME, `${SITE_NAME}=${SITE_ADDRESS}`], { popupBlocker: true, backForwardCache: true });
        const context = await browser.newContext();

        const fmLink = `a[href*="right/${FM_OUTPUT},"]`;

        // 4. Plain requests: a duplicate tab reloaded, then closed, beside a flood of start pages. Before the
        // page trees of 3 and 5, which hold places of their own: it counts the places.
        const places = await holdSocketPlaces(webPort);
        try {
            if (!check(places.count === SOCKET_PLACES, `only ${places.count} WebSocket places could be taken`)) {
                return;
            }
            const flooding = await context.newPage();
            await flooding.goto(site.page("flood-plain", floodPage(byName)), { waitUntil: "load" });
            const { page: plain, key: plainKey } = await openLinked(context, byName);
            if (plainKey === "") {
                return;
            }
            check(await waitFor(async () => (await pageState(plain))?.transport === "http", LIVE_MS),
                  `with every WebSocket place taken the page does not ask with plain requests: ${JSON.stringify(await pageState(plain))}`);
            // A link that keeps its opener: the new tab shares a copy of the page's session storage.
            await plain.evaluate((address) => {
                const link = document.createElement("a");
                link.id = "duplicate";
                link.href = address;
                link.target = "_blank";
                link.rel = "opener";
                link.textContent = "duplicate";
                document.body.prepend(link);
            }, (await pageState(plain)).url);
            const [duplicate] = await Promise.all([context.waitForEvent("page", { timeout: LIVE_MS }), plain.click("#duplicate")]);
            await live(duplicate, FM_OUTPUT, "the duplicate tab", plainKey);
            check(await duplicate.evaluate(() => window.sessionStorage.length > 0),
                  "the duplicate tab does not share the first tab's session storage");
            await flooding.evaluate(() => window.flood(true));
            await duplicate.reload({ waitUntil: "load" });
            await live(duplicate, FM_OUTPUT, "the duplicate tab after its reload", plainKey);
            // The flood has had its chance to take a place given back: two loads a place meanwhile.
            const floodLoads = () => flooding.evaluate(() => window.sent);
            const floodedFrom = (from) => async () => (await floodLoads()) >= from + 2 * GUI_PLACES;
            await staysLive(plain, "the first tab on plain requests after its duplicate's reload beside the flood",
                            floodedFrom(await floodLoads()));
            await duplicate.close({ runBeforeUnload: true });
            await waitFor(async () => duplicate.isClosed(), 10000);
            await staysLive(plain, "the first tab on plain requests after its duplicate's close beside the flood",
                            floodedFrom(await floodLoads()));
            const loads = await flooding.evaluate(() => window.sent);
            await flooding.evaluate(() => window.flood(false));
            check(loads > 50, `the flood made only ${loads} loads, which tells nothing`);
            await flooding.close();
            await plain.close({ runBeforeUnload: true });
            await waitFor(async () => plain.isClosed(), 10000);

            // Two tabs of a key on plain requests, the second opened from the first's "FM Output" link with
            // a middle click or a Ctrl+click: the second tab closed, then the first. Each gives its claim
            // back as it goes, and the last gives the place back.
            for (const [how, options] of [["a middle click", { button: "middle" }], ["a Ctrl+click", { modifiers: ["Control"] }]]) {
                const first = await context.newPage();
                await first.goto(`${byName}/right/`, { waitUntil: "load" });
                if (!check(await waitFor(async () => (await first.$(fmLink)) !== null &&
                                                     (await pageState(first))?.transport === "http" &&
                                                     ((await pageState(first))?.replies ?? 0) >= 2, LIVE_MS),
                           `the typed top page is not live on plain requests: ${JSON.stringify(await pageState(first))}`)) {
                    return;
                }
                const firstKey = (await pageState(first)).key;
                const [second] = await Promise.all([context.waitForEvent("page", { timeout: LIVE_MS }), first.click(fmLink, options)]);
                await second.waitForLoadState("load");
                await live(second, FM_OUTPUT, `the tab of ${how} on plain requests`, firstKey);
                await second.close({ runBeforeUnload: true });
                await waitFor(async () => second.isClosed(), 10000);
                await first.close({ runBeforeUnload: true });
                await waitFor(async () => first.isClosed(), 10000);
                const free = await waitFor(async () => (await freePlaces(local)) === GUI_PLACES, 5000, 500);
                check(free, `both tabs of ${how} on plain requests closed, only ${await freePlaces(local)} of ` +
                            `${GUI_PLACES} places are free`);
            }
        } finally {
            places.close();
        }

        // The page trees of 3 and 5 in tabs of their own wait for their keep-alive's next turn, up to 30 s,
        // while 2 and the rest of 3 run: neither counts places, and the pages of both ask with keys of
        // their own, which take no place that a page tree uses.

        // 3, the index frame's "FM Output" link opened with a middle click: the page tree in a tab of its
        // own, then the frameset's tab closed. The tree asks with its key again at its keep-alive's next turn.
        const treeAsks = [];
        const noteAsk = async (request) => {
            const response = await request.response().catch(() => null);
            let page = null;
            try {
                page = request.frame().page();
            } catch {
                // not a page's request
            }
            treeAsks.push({ page, url: request.url(), named: request.headers()["x-gui-page"] !== undefined,
                            status: response ? response.status() : 0 });
        };
        context.on("requestfinished", noteAsk);
        const treeFrames = await classicTab(context, byName);
        if (!check(treeFrames.key !== "", `a typed /st got no frames: ${treeFrames.status}`)) {
            return;
        }
        let tree = null;
        const asksWithKey = (a) => a.page === tree && a.url.includes(`/update${treeFrames.key}/`);
        tree = await middleClick(context, frameNamed(treeFrames.page, "left"), `a[href*="/left/${FM_OUTPUT}?"]`);
        check(await waitFor(async () => treeAsks.some((a) => asksWithKey(a) && a.named && a.status === 200), LIVE_MS),
              `the page tree in a tab of its own did not ask with its key as a page of its own: ${JSON.stringify(treeAsks.filter(asksWithKey).map(({ page, ...a }) => a))}`);
        await treeFrames.page.close({ runBeforeUnload: true });
        await waitFor(async () => treeFrames.page.isClosed(), 10000);
        const asksBefore = treeAsks.length;
        const treeAsked = waitFor(async () => treeAsks.slice(asksBefore).some(asksWithKey), TREE_KEEP_ALIVE_MS + 10000, 500)
            .catch(() => false).finally(() => context.off("requestfinished", noteAsk));

        // 5, the page tree in a tab of its own, its frameset's tab closed.
        const treeOpener = await classicTab(context, byName);
        if (!check(treeOpener.key !== "", `a typed /st got no frames: ${treeOpener.status}`)) {
            return;
        }
        const ownTree = await middleClick(context, frameNamed(treeOpener.page, "left"), `a[href*="/left/${FM_OUTPUT}?"]`);
        const ownTreeAsks = recordTreeAsks(ownTree);
        await treeOpener.page.close({ runBeforeUnload: true });
        if (!check(await waitFor(() => treeLive(ownTree, ownTreeAsks, 0, FM_OUTPUT), LIVE_MS),
                   `the page tree in a tab of its own is not live: ${JSON.stringify(await treeState(ownTree))} ` +
                   JSON.stringify(ownTreeAsks))) {
            return;
        }
        // Just after its first ask, its claim runs out, as that of a tab that slept past the server's two
        // minutes (its own word, under the name it asks with, stands for them), and newcomers take every
        // place, its own too, and leave. It finds its place taken at its keep-alive's next ask.
        const proof = { "X-Requested-With": "test" };
        const treeKeyBefore = (await treeState(ownTree)).key;
        const treePage = ownTreeAsks.filter((a) => a.key === treeKeyBefore).pop().page;
        const takenAt = ownTreeAsks.length;
        await httpGet(`${local}/leave/?${treeKeyBefore}&may-return&page=${treePage}`, proof);
        await freePlaces(local);
        check((await httpGet(`${local}/update${treeKeyBefore}/`, proof)).status === 409,
              "newcomers did not take the page tree's place, which tells nothing");
        // The tree is back once an ask after the one that found its key gone got 200, or once a page of the tree
        // shown anew asks: the page that left asks under its name until an answer tells it its key is gone,
        // and only then does the tab load another page, which names itself anew, whether or not the record
        // holds that answer (see recordTreeAsks). A 200 to the page that left is no sign: with its place taken,
        // its own asks give its key no place again.
        const treeBackAfterTaken = waitFor(async () => {
            const found = ownTreeAsks.findIndex((a, i) => i >= takenAt && (a.status === 409 || a.page !== treePage));
            return found >= 0 &&
                (await treeLive(ownTree, ownTreeAsks, ownTreeAsks[found].status === 409 ? found + 1 : found, FM_OUTPUT));
        }, TREE_BACK_MS, 500).catch(() => false);

        // 2. Ten link clicks beside a page of another site that keeps two image loads of "/st?..." in flight.
        const flood = await context.newPage();
        await flood.goto(site.page("flood", floodPage(byName)), { waitUntil: "load" });
        const { page: clicks, key: clicksKey } = await openLinked(context, byName);
        if (clicksKey === "") {
            return;
        }
        let kept = 0;
        for (let i = 0; i < CLICKS; i++) {
            // Back on the top page of the key, the flood held off (a reload of an address, as in 1).
            await clicks.goto(`${byName}/right/?${clicksKey}`, { waitUntil: "load" });
            if (!(await waitFor(async () => (await clicks.$(`a[href*="right/${FM_OUTPUT},"]`)) !== null &&
                                            ((await pageState(clicks))?.replies ?? 0) >= 1, LIVE_MS))) {
                check(false, `round ${i}: the top page of the key is not live: ${await pageText(clicks)}`);
                break;
            }
            const sentBefore = await flood.evaluate(() => window.sent);
            await flood.evaluate(() => window.flood(true));
            // The flood runs when the page is left.
            await waitFor(async () => (await flood.evaluate(() => window.sent)) > sentBefore + 20, 10000, 20);
            await clicks.click(`a[href*="right/${FM_OUTPUT},"]`);
            const outcome = await waitFor(async () => {
                const state = await pageState(clicks);
                return state !== null && atPage(state.url, FM_OUTPUT) &&
                    (state.expired || state.replies >= 2);
            }, LIVE_MS);
            const state = await pageState(clicks);
            await flood.evaluate(() => window.flood(false));
            if (outcome && shows(state, FM_OUTPUT) && state.key === clicksKey) {
                kept += 1;
            }
        }
        const loads = await flood.evaluate(() => window.sent);
        check(kept === CLICKS, `beside ${loads} image loads of another site, ${kept} of ${CLICKS} link clicks kept the session`);
        check(loads > CLICKS * 20, `the flood made only ${loads} loads, which tells nothing`);
        await flood.close();
        await clicks.close();

        // 3. The same key in a tab of its own, the first tab left.
        for (const leaving of ["closed", "sent to /st"]) {
            const first = await context.newPage();
            await first.goto(`${byName}/right/`, { waitUntil: "load" });
            if (!check(await waitFor(async () => (await first.$(fmLink)) !== null &&
                                                 ((await pageState(first))?.replies ?? 0) >= 2, LIVE_MS),
                        `the typed top page is not live: ${await pageText(first)}`)) {
                return;
            }
            const firstKey = (await pageState(first)).key;
            const tab = await middleClick(context, first, fmLink);
            await live(tab, FM_OUTPUT, "the link opened with a middle click", firstKey);
            if (leaving === "closed") {
                await first.close({ runBeforeUnload: true });
                await waitFor(async () => first.isClosed(), 10000);
            } else {
                await first.goto(`${byName}/st`, { waitUntil: "load" });
            }
            await staysLive(tab, `the tab of the middle click after the first tab was ${leaving}`);
            await tab.close({ runBeforeUnload: true });
            if (!first.isClosed()) {
                await first.close({ runBeforeUnload: true });
            }
        }
        const frames = await classicTab(context, byName);
        if (!check(frames.key !== "", `a typed /st got no frames: ${frames.status}`)) {
            return;
        }
        const rightFrame = frameNamed(frames.page, "right");
        await rightFrame.goto(`${byName}/right/?${frames.key}`, { waitUntil: "load" });
        if (!check(await waitFor(async () => (await frameNamed(frames.page, "right")?.$(fmLink)) != null, LIVE_MS),
                   "the settings frame's top page shows no FM Output link")) {
            return;
        }
        const ownTab = await middleClick(context, frameNamed(frames.page, "right"), fmLink);
        await live(ownTab, FM_OUTPUT, "a settings frame's link opened with a middle click", frames.key);
        await frames.page.close({ runBeforeUnload: true });
        await waitFor(async () => frames.page.isClosed(), 10000);
        await staysLive(ownTab, "the settings frame's page in a tab of its own after the frameset's tab was closed");
        await ownTab.close({ runBeforeUnload: true });

        // 3, the page tree by itself at its keep-alive's next turn.
        const asked = await treeAsked;
        const later = treeAsks.slice(asksBefore).filter(asksWithKey);
        check(asked && later.every((a) => a.status === 200),
              `after the frameset's tab was closed, the page tree's keep-alive got ${JSON.stringify(later.map(({ page, ...a }) => a))}`);
        const treeText = await pageText(tree);
        check(!/no longer active/i.test(treeText) && (await tree.$(`a[href*="/left/"]`)) !== null,
              `the page tree in a tab of its own died with the frameset: ${treeText}`);
        // The key answers; the probe names a page of its own and gives its claim back.
        const probe = { "X-Requested-With": "test", "X-GUI-Page": "7e57" };
        const answer = await httpGet(`${local}/update${treeFrames.key}/`, probe);
        check(answer.status === 200, `the page tree's key answers ${answer.status}`);
        await httpGet(`${local}/leave/?${treeFrames.key}&may-return&page=7e57`, probe);
        await tree.close({ runBeforeUnload: true });

        // 5, the page tree by itself after its place was taken.
        const backAfterTaken = await treeBackAfterTaken;
        check(backAfterTaken, `the page tree in a tab of its own did not come back after its place was taken: ` +
                              `${JSON.stringify(await treeState(ownTree))} ${JSON.stringify(ownTreeAsks.slice(takenAt))}, ` +
                              `after ${JSON.stringify(ownTreeAsks.slice(0, takenAt))} (the last of them named the page that left)`);

        // 1. A reload, Back then Forward, a second tab: each on a page of its own. While the page tree of 5
        // waits for its keep-alive's turn after which the decoder is started again: the tree holds the one
        // place that is not free once these pages are closed.
        const reloaded = await openLinked(context, byName);
        if (reloaded.key === "") {
            return;
        }
        await reloaded.page.reload({ waitUntil: "load" });
        await live(reloaded.page, FM_OUTPUT, "after a reload", reloaded.key);
        await reloaded.page.close({ runBeforeUnload: true });

        const { page: tab, key } = await openLinked(context, byName);
        if (key === "") {
            return;
        }
        const linked = await pageState(tab);
        await tab.evaluate(() => window.history.back()).catch(() => null);
        check(await waitFor(async () => /\/right\/(\?0)?$/.test((await pageState(tab))?.url ?? ""), LIVE_MS),
              `Back did not lead to the typed top page: ${JSON.stringify(await pageState(tab))}`);
        await tab.evaluate(() => window.history.forward()).catch(() => null);
        await live(tab, FM_OUTPUT, "after Back then Forward", key);
        check((await pageState(tab))?.url === linked.url, `Forward did not lead back to ${linked.url}`);
        await tab.close({ runBeforeUnload: true });

        const first = await openLinked(context, byName);
        if (first.key === "") {
            return;
        }
        const second = await context.newPage();
        await second.goto((await pageState(first.page)).url, { waitUntil: "load" });
        await live(second, FM_OUTPUT, "the same address in a second tab", first.key);
        await first.page.close({ runBeforeUnload: true });
        await waitFor(async () => first.page.isClosed(), 10000);
        await staysLive(second, "the second tab after the first tab's close");
        await second.close({ runBeforeUnload: true });
        await waitFor(async () => second.isClosed(), 10000);
        const allFree = await waitFor(async () => (await freePlaces(local)) === GUI_PLACES - 1, 5000, 500);
        check(allFree, `with every page closed, only ${await freePlaces(local)} of ${GUI_PLACES} places are free ` +
                       "beside the page tree's");

        // A stop and start of the decoder with the page tree and the settings page open at a typed and at
        // a linked address.
        const typed = await context.newPage();
        await typed.goto(`${byName}/right/${FM_OUTPUT}`, { waitUntil: "load" });
        await live(typed, FM_OUTPUT, "typed");
        const typedKey = (await pageState(typed))?.key;
        const { page: after, key: afterKey } = await openLinked(context, byName);
        if (afterKey === "") {
            return;
        }
        const treeKeyAtStop = (await treeState(ownTree))?.key;
        check(await stopDecoder(decoder) === 0, "the decoder did not stop cleanly");
        decoder = startDecoder(decoderPath, home);
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const restartedAt = ownTreeAsks.length;
        const treeBack = waitFor(async () => (await treeLive(ownTree, ownTreeAsks, restartedAt, FM_OUTPUT)) &&
                                             (await treeState(ownTree)).key !== treeKeyAtStop, TREE_BACK_MS, 500);
        for (const [page, oldKey, what] of [[typed, typedKey, "typed"], [after, afterKey, "linked"]]) {
            const back = await waitFor(async () => {
                const state = await pageState(page);
                return shows(state, FM_OUTPUT) && state.key !== oldKey;
            }, LIVE_MS);
            check(back, `the page at a ${what} address did not come back after the restart: ` +
                        `${JSON.stringify(await pageState(page))} ${await pageText(page)}`);
        }
        check(await treeBack, `the page tree in a tab of its own did not come back after the restart: ` +
                              `${JSON.stringify(await treeState(ownTree))} ${JSON.stringify(ownTreeAsks.slice(restartedAt))}`);
    }, async () => {
        site.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "stand-alone page browser test passed");
