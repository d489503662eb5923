// The classic GUI comes back working from every way of leaving it, in Chromium with its back/forward cache
// and its background timer throttling on, as a station's browser runs.
//
// The decoder is reached by the machine's own name, the other site by a name of its own on another
// loopback address (127.0.0.2).
//  1. Back and Forward: the frames on "FM Output" (a page with a WebSocket, which the browser does not keep
//     for the way back), then a page of the other site, then Back: the frameset is loaded anew with a new
//     key while the browser puts its frames back at their old addresses, whose key the frameset gave back
//     as it was left; the GUI shows "FM Output" live. Then Back through the frames' own pages, which were
//     the first frameset's, to the other site's page, and Forward: the frames take the frameset's key at
//     every step, and a page opened at the end is live.
//  2. The frames on their start page, which the browser keeps for the way back: left for the other site,
//     the frameset gives its place back at once; after Back it has a key that works, and a page opened
//     then is live.
//  3. A restart of the decoder: frames opened at every address that serves the frameset ("/st", "/st?x",
//     "/st/", "/st/?x") load themselves anew with a new key and show their page again, those on "FM Output"
//     and those left on their start page alike; the start pages within seconds of the decoder's answer.
//     Once they are all closed, every place is free.
//  4. A classic GUI on "FM Output" that came back after a restart of the decoder, its tab then crashed (as
//     a browser that ends says no word) before its frames asked with their key but over their WebSocket:
//     every place is free within seconds, whatever pages it loaded on its way.
//
// usage: node classic_return.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import os from "node:os";
import path from "node:path";
import {
    check, classicTab, clickIndexLink, decoderHome, finishDecoder, foreignSite, framesetShows, framesetState, freePlaces,
    GUI_PLACES, httpGet, inBrowser, requireBrowser, runTest, showsLive, startDecoder, stopDecoder, waitFor,
    webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node classic_return.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const SITE_NAME = "elsewhere.test";
const SITE_ADDRESS = "127.0.0.2";
const FM_OUTPUT = 10191;
// A loaded machine takes long for a page's first replies, and a sanitized decoder for its start.
const LIVE_MS = 60000;
// A start page holds nothing that could delay it: it asks every second, and loading the frames anew takes
// four small requests.
const START_PAGE_MS = 10000;
// A GUI whose pages are all gone gives its place back at once; a program finds it free within this.
const FREED_MS = 5000;

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-classic-return-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const site = await foreignSite(SITE_NAME, SITE_ADDRESS);
    const sitePage = (name) => site.page(name, `<!DOCTYPE html><html><body><p>A page of another site</p></body></html>`);
    // The key's state as the decoder tells a program that asks with it: 200 while it has a place, 409 once not.
    const keyStatus = async (key) => (await httpGet(`${local}/update${key}/`, { "X-Requested-With": "test" })).status;
    let decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const browser = await launch([OWN_NAME, `${SITE_NAME}=${SITE_ADDRESS}`], { backForwardCache: true });
        const context = await browser.newContext();
        const shows = (page, what) => waitFor(() => framesetShows(page, FM_OUTPUT), LIVE_MS).then(async (live) =>
            check(live, `${what}: the classic GUI does not show "FM Output" live: ${JSON.stringify(await framesetState(page))}`));

        // 1. Back and Forward to frames on a page with a WebSocket.
        const tab = await context.newPage();
        await tab.goto(sitePage("before"), { waitUntil: "load" });
        await tab.goto(`${byName}/st`, { waitUntil: "load" });
        await waitFor(() => clickIndexLink(tab, FM_OUTPUT), LIVE_MS);
        if (!(await shows(tab, "opened"))) {
            return;
        }
        const firstKey = (await framesetState(tab))?.key;
        await tab.goto(sitePage("after"), { waitUntil: "load" });
        await tab.goBack({ waitUntil: "commit" });
        await shows(tab, "after Back");
        const backKey = (await framesetState(tab))?.key;
        check(backKey !== firstKey, `after Back the frameset kept the key ${firstKey} it gave back`);
        // Back through the frames' own pages to the other site's page, then Forward to the frameset as it
        // was first shown: its frames come back at their start addresses, with the first key.
        // (Playwright's page address stays behind once the cache gave a page back: the page says its own.)
        const address = () => tab.evaluate(() => window.location.href).catch(() => "");
        let steps = 0;
        while (!/before\.html$/.test(await address()) && steps++ < 10) {
            const url = await address();
            const frames = JSON.stringify(await framesetState(tab));
            await tab.evaluate(() => window.history.back()).catch(() => null);
            await waitFor(async () => (await address()) !== url || JSON.stringify(await framesetState(tab)) !== frames,
                          10000);
            // Back within the frames leads them to addresses of the frameset before it, with its key.
            const settled = await waitFor(async () => {
                const state = await framesetState(tab);
                return state === null || (state.left.key === state.key && state.right.key === state.key);
            }, 10000);
            check(settled, `Back within the frames left them on a key given back: ${JSON.stringify(await framesetState(tab))}`);
        }
        if (!check(/before\.html$/.test(await address()), `Back did not lead to the other site's page: ${await address()}`)) {
            return;
        }
        // (Playwright's own Forward loses the tab once the cache gave a page back.)
        await tab.evaluate(() => window.history.forward()).catch(() => null);
        const forward = await waitFor(async () => {
            const state = await framesetState(tab);
            return state !== null && state.key !== backKey && state.left.key === state.key &&
                state.right.key === state.key && /Main/.test(state.left.text);
        }, LIVE_MS);
        check(forward, `after Forward the frames do not work: ${JSON.stringify(await framesetState(tab))}`);
        await waitFor(() => clickIndexLink(tab, FM_OUTPUT), LIVE_MS);
        await shows(tab, "a page opened after Forward");
        await tab.close();

        // 2. Frames on their start page, kept for the way back.
        const kept = await classicTab(context, byName);
        if (!check(kept.status === 200 && kept.key !== "", `the kept frameset's /st got ${kept.status}`)) {
            return;
        }
        // The tab's session storage outlives the frameset's reload.
        await kept.page.evaluate(() => window.addEventListener("pageshow", (event) => {
            if (event.persisted) {
                window.sessionStorage.setItem("shownFromTheCache", "yes");
            }
        }));
        await kept.page.goto(sitePage("away"), { waitUntil: "load" });
        check(await waitFor(async () => (await keyStatus(kept.key)) === 409, 10000),
              "a frameset kept for the way back did not give its place back");
        await kept.page.goBack({ waitUntil: "commit" });
        check(await waitFor(() => kept.page.evaluate(() => window.sessionStorage.getItem("shownFromTheCache") === "yes")
            .catch(() => false), 10000),
              "the browser did not keep the frameset on its start page for the way back, which tells nothing");
        const renewed = await waitFor(async () => {
            const state = await framesetState(kept.page);
            return state !== null && state.key !== kept.key && state.left.key === state.key &&
                (await keyStatus(state.key)) === 200 && /Main/.test(state.left.text);
        }, LIVE_MS);
        check(renewed, `the frameset shown again from the cache has no key that works: ${JSON.stringify(await framesetState(kept.page))}`);
        await waitFor(() => clickIndexLink(kept.page, FM_OUTPUT), LIVE_MS);
        await shows(kept.page, "a page opened after the way back");
        await kept.page.close();

        // 3. Frames at every address of the frameset, on "FM Output" and on their start page, the decoder
        // started again.
        const routes = ["/st", "/st?x", "/st/", "/st/?x"];
        const tabs = [];
        const startPages = [];
        for (const route of routes) {
            const opened = await classicTab(context, byName, { route });
            if (!check(opened.status === 200 && opened.key !== "", `${route} got ${opened.status}`)) {
                return;
            }
            startPages.push({ route, page: opened.page, key: opened.key });
        }
        for (const route of routes) {
            const opened = await classicTab(context, byName, { route });
            if (!check(opened.status === 200 && opened.key !== "", `${route} got ${opened.status}`)) {
                return;
            }
            await waitFor(() => clickIndexLink(opened.page, FM_OUTPUT), LIVE_MS);
            if (!(await shows(opened.page, `opened as ${route}`))) {
                return;
            }
            tabs.push({ route, page: opened.page, key: (await framesetState(opened.page))?.key });
        }
        check(await stopDecoder(decoder) === 0, "the decoder did not stop cleanly");
        decoder = startDecoder(decoderPath, home);
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const onStartPage = (state) => state !== null && state.left.key === state.key && state.right.key === state.key &&
            /\/empty\/\?/.test(state.right.url) && /Main/.test(state.left.text);
        const startsBack = await Promise.all(startPages.map((t) => waitFor(async () => {
            const state = await framesetState(t.page);
            return onStartPage(state) && state.key !== t.key && (await keyStatus(state.key)) === 200;
        }, START_PAGE_MS)));
        for (const [i, t] of startPages.entries()) {
            check(startsBack[i], `frames left on their start page as ${t.route} did not come back within ` +
                                 `${START_PAGE_MS} ms of the restart: ${JSON.stringify(await framesetState(t.page))}`);
        }
        for (const t of tabs) {
            const back = await waitFor(async () => {
                const state = await framesetState(t.page);
                return showsLive(state, FM_OUTPUT) && state.key !== t.key;
            }, LIVE_MS);
            check(back, `frames opened as ${t.route} did not come back after the restart: ` +
                        JSON.stringify(await framesetState(t.page)));
        }
        for (const t of [...startPages, ...tabs]) {
            await t.page.close({ runBeforeUnload: true });
        }
        const everyPlaceFree = async () => waitFor(async () => (await freePlaces(local)) === GUI_PLACES, FREED_MS, 500);
        check(await everyPlaceFree(), `with every classic tab closed, only ${await freePlaces(local)} of ${GUI_PLACES} ` +
                                      "places are free");

        // 4. A classic GUI of a restart that ends without a word.
        const last = await classicTab(context, byName);
        if (!check(last.status === 200 && last.key !== "", `/st got ${last.status}`)) {
            return;
        }
        await waitFor(() => clickIndexLink(last.page, FM_OUTPUT), LIVE_MS);
        if (!(await shows(last.page, "the frames opened last"))) {
            return;
        }
        // The plain requests of its frames that ask with a key (over its WebSocket they are no requests).
        const asked = [];
        last.page.on("request", (request) => {
            const m = /\/update(-?\d+)\//.exec(request.url());
            if (m !== null) {
                asked.push(m[1]);
            }
        });
        check(await stopDecoder(decoder) === 0, "the decoder did not stop cleanly");
        decoder = startDecoder(decoderPath, home);
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const cameBack = await waitFor(async () => {
            const state = await framesetState(last.page);
            return showsLive(state, FM_OUTPUT) && state.key !== last.key;
        }, LIVE_MS);
        const cameBackOn = (await framesetState(last.page))?.key;
        if (!check(cameBack, `the frames opened last did not come back after the restart: ${JSON.stringify(await framesetState(last.page))}`)) {
            return;
        }
        let crashed = false;
        last.page.once("crash", () => {
            crashed = true;
        });
        const devtools = await context.newCDPSession(last.page);
        devtools.send("Page.crash").catch(() => null);
        check(await waitFor(async () => crashed, 10000), "the tab did not crash");
        check(!asked.includes(cameBackOn), "the frames asked with their key by plain requests before the tab ended, " +
                                           "which holds the place for two minutes and tells nothing");
        check(await everyPlaceFree(), `with the classic GUI of a restart ended, only ${await freePlaces(local)} of ` +
                                      `${GUI_PLACES} places are free`);
    }, async () => {
        site.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "classic return browser test passed");
