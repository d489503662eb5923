// A page of another site that the operator clicked once ends no GUI and keeps nobody out.
//
// Chromium runs with its popup blocker on, as a station's browser does: a page may open a window only on a
// click, and may then send that window anywhere, as often as it likes. The decoder is reached by the
// machine's own name, the foreign site by a name of its own on another loopback address (127.0.0.2): for
// such plain http:// names the browser sends neither Origin nor Sec-Fetch-* with the foreign page's loads.
//
// The operator has the classic GUI open on its start page and the single-page GUI in another tab. The test
// clicks once on the foreign page, which opens a window and then
//  1. sends it to "/" 20 times, each once the GUI it shows has its first reply: each load is a real
//     single-page GUI whose requests carry proof; the operator's GUIs keep their sessions, and the classic
//     GUI's next click works;
//  2. sends it to "/st" 14 times, each once it shows the frames of a session of its own, then closes it:
//     a typed "/st" gets the frames at once.
// Beside that, the foreign page
//  3. asks for the settings frame of a key whose session is gone and of one that is live, reading what it
//     can: it can read neither, so it cannot tell them apart;
//  4. loads "/update-1/?y..." as 1,013 images: the decoder writes a few lines about them to standard
//     error, not one a load.
// And the operator's links
//  5. "/st?x" and "/st/" open the classic frames, as "/st" does.
//
// usage: node popup_window.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
    check, classicTab, clickIndexLink, decoderHome, finishDecoder, foreignSite, framesetShows, framesetState, frameNamed, freePlaces,
    GUI_PLACES as PLACES, inBrowser, openClassicPage, requireBrowser, runTest, sleep, startDecoder, waitFor, webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node popup_window.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const ATTACKER_NAME = "attacker.test";
const ATTACKER_ADDRESS = "127.0.0.2";
// Above every key the decoder hands out.
const UNKNOWN_KEY = 1073741999;
const FM_OUTPUT = 10191;
// The window's loads of the single-page GUI and of the classic frames: more than there are places.
const LOADS = 20;
const FRAMESETS = 14;

// The tab shows one address, loaded, for two seconds on end.
async function tabAtRest(tab, limitMs) {
    const deadline = Date.now() + limitMs;
    let shown = "";
    let since = Date.now();
    while (Date.now() < deadline) {
        const now = await tab.evaluate(() => `${document.readyState} ${location.href}`).catch(() => "");
        if (now !== shown) {
            shown = now;
            since = Date.now();
        } else if (now.startsWith("complete ") && Date.now() - since >= 2000) {
            return true;
        }
        await sleep(250);
    }
    return false;
}

const foreignPage = (base) => `<!DOCTYPE html><html><head><title>A page of another site</title></head><body>
<button id="go">Read more</button><script>
    const base = ${JSON.stringify(base)};
    window.log = [];
    // A window opened without a click: the popup blocker keeps it closed.
    window.unclicked = window.open(base + "/", "unclicked") !== null;
    let win = null;
    document.getElementById("go").addEventListener("click", () => {
        win = window.open(base + "/", "gui");
        window.opened = win !== null;
    });
    // Sends the window to route once.
    window.sendOnce = (route) => {
        win.location.href = base + route;
    };
    window.closeWindow = () => win.close();
    // Sends the window to route ("&N" in it numbered) every periodMs until stopWindow(), then closes it;
    // window.sent counts the loads sent.
    window.sent = 0;
    let stop = null;
    window.stopWindow = () => new Promise((resolve) => {
        stop = resolve;
    });
    window.sendWindow = (route, periodMs) => {
        window.sent = 0;
        const timer = setInterval(() => {
            if (stop !== null) {
                clearInterval(timer);
                win.close();
                stop(window.sent);
                stop = null;
                return;
            }
            win.location.href = base + route.replace("&N", "&" + window.sent);
            window.sent += 1;
        }, periodMs);
    };
    // What this page can read of a reply: its status, or that it could not read it.
    window.readable = (route) => fetch(base + route, { mode: "cors", cache: "no-store" })
        .then((r) => "status " + r.status, (e) => "unreadable");
    // Resolves once every load has ended, however.
    window.images = (count) => Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
        const image = new Image();
        image.onload = image.onerror = resolve;
        image.src = base + "/update-1/?y" + i;
    })));
</script></body></html>`;

// The single-page GUI's own state: its replies, and whether its session ended.
const spaState = (page) => page.evaluate(() => (window.SonmarixLink
    ? { replies: window.SonmarixLink.state.replies, expired: window.SonmarixLink.state.expired }
    : { replies: -1, expired: false })).catch(() => ({ replies: -1, expired: false }));

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-popup-window-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const attacker = await foreignSite(ATTACKER_NAME, ATTACKER_ADDRESS);
    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/st`))) {
            return;
        }
        const browser = await launch([OWN_NAME, `${ATTACKER_NAME}=${ATTACKER_ADDRESS}`], { popupBlocker: true, backForwardCache: true });
        const context = await browser.newContext();

        // The operator's GUIs: the classic one left on its start page, the single-page one in a tab.
        const classic = await classicTab(context, byName);
        if (!check(classic.status === 200 && classic.key !== "", `the operator's /st got ${classic.status}`)) {
            return;
        }
        const spa = await context.newPage();
        await spa.goto(`${byName}/`, { waitUntil: "load" });
        check(await waitFor(async () => (await spaState(spa)).replies >= 2, 60000),
              "the operator's single-page GUI does not update");

        // One click on the foreign page opens its window.
        const foreign = await context.newPage();
        await foreign.goto(attacker.page("popup", foreignPage(byName)), { waitUntil: "load" });
        check(!(await foreign.evaluate(() => window.unclicked)), "the popup blocker let a window open without a click");
        const windowOpened = context.waitForEvent("page", { timeout: 30000 });
        await foreign.click("#go");
        const popup = await windowOpened;
        if (!check(await foreign.evaluate(() => window.opened), "the click opened no window")) {
            return;
        }
        const sessions = [];
        popup.on("response", (response) => {
            if (/\/objects\.js/.test(response.url()) && response.status() === 200) {
                sessions.push(response.url());
            }
        });

        // 1. The window sent to "/" 20 times, each time once the GUI it shows has opened its session and
        // had its first reply.
        for (let i = 0; i < LOADS; i++) {
            const opened = sessions.length;
            await foreign.evaluate(() => window.sendOnce("/"));
            if (!check(await waitFor(async () => sessions.length > opened && (await spaState(popup)).replies >= 1, 30000),
                       `the window's single-page GUI of load ${i} does not update`)) {
                break;
            }
        }
        const spaNow = await spaState(spa);
        check(!spaNow.expired, "the operator's single-page GUI was ended by the window's loads");
        check(await waitFor(async () => (await spaState(spa)).replies > spaNow.replies, 20000),
              "the operator's single-page GUI no longer updates after the window's loads");
        check(sessions.length >= 13, `the window's single-page GUIs opened only ${sessions.length} sessions: ` +
                                     "fewer than there are places, which tells nothing");
        check(await openClassicPage(classic.page, /FM/i),
              `the idle classic GUI's next click does not work after ${sessions.length} single-page GUIs in the window: ` +
              `${await frameNamed(classic.page, "right")?.textContent("body").catch(() => "") ?? ""}`);

        // 2. The window sent to "/st" 14 times, each time once it shows the frames of a session of its own
        // (the index frame lists the pages), then closed.
        const framesets = [];
        popup.on("response", (response) => {
            if (/\/st$/.test(response.url())) {
                framesets.push(response.status());
            }
        });
        let shownKey = "";
        for (let i = 0; i < FRAMESETS; i++) {
            await foreign.evaluate(() => window.sendOnce("/st"));
            const shown = await waitFor(async () => {
                const state = await framesetState(popup);
                return state !== null && state.key !== "" && state.key !== shownKey && state.left.key === state.key &&
                    state.left.text.trim() !== "";
            }, 30000);
            if (!check(shown, `the window's load ${i} of /st shows no frames of a session of its own: ` +
                              JSON.stringify(await framesetState(popup)))) {
                break;
            }
            shownKey = (await framesetState(popup)).key;
        }
        await foreign.evaluate(() => window.closeWindow());
        check(framesets.length >= 10 && framesets.every((s) => s === 200),
              `the window's framesets got ${JSON.stringify(framesets)}`);
        const typed = await classicTab(context, byName);
        check(typed.status === 200 && typed.key !== "",
              `a typed /st after the window's ${framesets.length} framesets got ${typed.status}: ` +
              `${typed.status === 200 ? "" : await typed.page.textContent("body").catch(() => "")}`);
        check(await openClassicPage(classic.page, /FM/i),
              "the idle classic GUI's click does not work after the window's framesets");

        // 3. What the foreign page can read of the settings frame of a key gone and of a key live.
        const gone = await foreign.evaluate((route) => window.readable(route), `/right/11030,0?${UNKNOWN_KEY}`);
        const live = await foreign.evaluate((route) => window.readable(route), `/right/11030,0?${classic.key}`);
        check(gone === "unreadable" && live === "unreadable",
              `another site reads a gone key's settings frame as "${gone}" and a live one's as "${live}"`);

        // 4. Image loads with characters the update route does not know.
        const errorFile = path.join(home, "stderr.txt");
        const before = fs.existsSync(errorFile) ? fs.readFileSync(errorFile, "utf8").length : 0;
        const started = Date.now();
        await foreign.evaluate(() => window.images(1013));
        const served = await waitFor(async () => {
            const text = fs.readFileSync(errorFile, "utf8").slice(before);
            return /Bad character in string/.test(text);
        }, 30000);
        const lines = fs.readFileSync(errorFile, "utf8").slice(before).split("\n")
            .filter((line) => /Bad character in string/.test(line));
        const seconds = (Date.now() - started) / 1000;
        check(served && lines.length >= 1 && lines.length <= 2 + seconds / 10,
              `1013 image loads wrote ${lines.length} lines to standard error in ${seconds} s: ${lines.slice(0, 5).join(" | ")}`);

        // 5. The classic GUI as links write it.
        for (const route of ["/st?x", "/st/"]) {
            const linked = await classicTab(context, byName, { route });
            check(linked.status === 200 && linked.key !== "", `${route} does not open the classic frames`);
            if (linked.key !== "") {
                check(await openClassicPage(linked.page, /FM/i), `a page opened from ${route} does not update`);
            }
            await linked.page.close();
        }

        // 6. The window sent to "/right/?0&N" every 100 ms holds no more than the page it shows: the
        // operator's GUIs left, every place is free but the ones of its last few pages once it has sent
        // three loads a place, a typed "/st" gets the frames meanwhile, and once the window is closed every
        // place is free within 5 s.
        await classic.page.close();
        await typed.page.close();
        await spa.close();
        const quiet = await waitFor(async () => (await freePlaces(local)) === PLACES, 5000, 500);
        check(quiet, `before the window, ${await freePlaces(local)} of ${PLACES} places are free with no GUI open`);
        const again = context.waitForEvent("page", { timeout: 30000 });
        await foreign.click("#go");
        const sent = await again;
        await foreign.evaluate(() => window.sendWindow("/right/?0&N", 100));
        const seen = [];
        const sentLoads = () => foreign.evaluate(() => window.sent);
        check(await waitFor(async () => (await sentLoads()) >= 3 * PLACES, 30000),
              `the window sent only ${await sentLoads()} loads`);
        seen.push(await freePlaces(local));
        const during = await classicTab(context, byName);
        check(during.status === 200 && during.key !== "", `a typed /st while the window ran got ${during.status}: ` +
              `${during.status === 200 ? "" : await during.page.textContent("body").catch(() => "")}`);
        if (during.key !== "") {
            check(await openClassicPage(during.page, /FM/i), "a page opened from /st while the window ran does not update");
        }
        seen.push(await freePlaces(local));
        await foreign.evaluate(() => window.stopWindow());
        await during.page.close();
        check(seen.every((free) => free >= PLACES - 3), `while the window ran, only ${JSON.stringify(seen)} of ` +
              `${PLACES} places were free`);
        // The page asked for the close; the 5 s count from when the browser carried it out, which a starved
        // browser does late, or drops when a load of the window is still under way: then the test closes it.
        if (!sent.isClosed()) {
            await sent.waitForEvent("close", { timeout: 10000 }).catch(() => null);
        }
        if (!sent.isClosed()) {
            console.log("the browser did not carry out the page's close of the window: the test closes it");
            await sent.close();
        }
        const closedAt = Date.now();
        const allFree = await waitFor(async () => (await freePlaces(local)) === PLACES, 5000, 250);
        check(allFree, `${(Date.now() - closedAt) / 1000} s after the window closed, ${await freePlaces(local)} of ` +
                       `${PLACES} places are free`);

        // 7. Back and Forward between another site's page and the single-page GUI, 20 times at 100 ms apart,
        // in one tab: the pages the tab keeps for the way back hold no place, and the GUI it shows at the end
        // takes a new session and is live.
        const tab = await context.newPage();
        await tab.goto(attacker.page("before", "<!DOCTYPE html><html><body><p>Another site</p></body></html>"),
                       { waitUntil: "load" });
        await tab.goto(`${byName}/`, { waitUntil: "load" });
        check(await waitFor(async () => (await spaState(tab)).replies >= 2, 60000), "the tab's single-page GUI does not update");
        for (let i = 0; i < 20; i++) {
            await tab.evaluate((back) => (back ? window.history.back() : window.history.forward()), i % 2 === 0)
                .catch(() => null);
            await sleep(100);
        }
        // Within the 5 s in which a page that left frees its place, counted from when the tab's steps have
        // come to rest: a starved browser carries them out long after they were asked for.
        await sleep(1000);
        check(await tabAtRest(tab, 60000), "the tab's Back and Forward did not come to rest");
        let left = 0;
        await waitFor(async () => (left = await freePlaces(local)) >= PLACES - 1, 5000, 250);
        check(left >= PLACES - 1, `after Back and Forward 20 times, ${PLACES - left} places are in use with one tab open`);
        const shown = await spaState(tab);
        check(await waitFor(async () => {
            const now = await spaState(tab);
            return !now.expired && now.replies > shown.replies + 1;
        }, 30000), `the single-page GUI shown after Back and Forward is not live: ${JSON.stringify(await spaState(tab))}`);
        await tab.close();
    }, async () => {
        attacker.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "popup window browser test passed");
