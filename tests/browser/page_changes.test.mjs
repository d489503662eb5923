// The classic GUI keeps its session through its page changes while a page of another site opens sessions
// without end.
//
// Chromium runs with its back/forward cache and background throttling on, as a station's browser does; the
// decoder is reached by the machine's own name, the other site by a name of its own on another loopback
// address (127.0.0.2). In one tab the other site's page keeps six image loads of "/st?<random>" in flight,
// each a new session that no page uses; in another the classic GUI moves between "FM Output" and "Web
// interface", both pages with a WebSocket, every 1.5 s for 40 s. At each change the next page asks with the
// key before the page it replaces closes its socket, and newcomers are there to take any place not in use:
// no change shows that the session is no longer active, and the GUI still updates at the end.
//
// usage: node page_changes.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import os from "node:os";
import path from "node:path";
import {
    check, classicTab, clickIndexLink, decoderHome, finishDecoder, foreignSite, framesetShows, framesetState, inBrowser,
    requireBrowser, runTest, showsLive, sleep, startDecoder, waitFor, webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node page_changes.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const SITE_NAME = "loader.test";
const SITE_ADDRESS = "127.0.0.2";
const FM_OUTPUT = 10191;
const WEB_INTERFACE = 10184;
const CHANGE_EVERY_MS = 1500;
const CHANGES_FOR_MS = 40000;

// Six loads in flight once the page is there: each one that ends starts the next.
const loaderPage = (base) => `<!DOCTYPE html><html><head><title>A page of another site</title></head><body>
<p>Nothing to see here</p><script>
    window.loads = 0;
    const one = () => {
        const image = new Image();
        image.onload = image.onerror = () => {
            window.loads += 1;
            one();
        };
        image.src = ${JSON.stringify(base)} + "/st?" + Math.random().toString(36).slice(2);
    };
    window.addEventListener("load", () => {
        for (let i = 0; i < 6; i++) {
            one();
        }
    });
</script></body></html>`;

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-page-changes-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const site = await foreignSite(SITE_NAME, SITE_ADDRESS);
    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/files/white.html`))) {
            return;
        }
        const browser = await launch([OWN_NAME, `${SITE_NAME}=${SITE_ADDRESS}`], { backForwardCache: true });
        const context = await browser.newContext();
        const gui = await classicTab(context, byName);
        if (!check(gui.status === 200 && gui.key !== "", `the classic GUI's /st got ${gui.status}`)) {
            return;
        }
        // Every reply that says a session is gone, to any of the GUI's frames.
        const gone = [];
        gui.page.on("response", (response) => {
            if (response.status() === 409) {
                gone.push(response.url());
            }
        });
        await waitFor(() => clickIndexLink(gui.page, FM_OUTPUT), 60000);
        if (!check(await waitFor(() => framesetShows(gui.page, FM_OUTPUT), 60000), "the GUI does not show FM Output live")) {
            return;
        }

        const loader = await context.newPage();
        await loader.goto(site.page("loader", loaderPage(byName)), { waitUntil: "load" });
        await gui.page.bringToFront();
        const loadsBefore = await loader.evaluate(() => window.loads);

        const ended = [];
        let changes = 0;
        let clicked = 0;
        const start = Date.now();
        while (Date.now() - start < CHANGES_FOR_MS) {
            const due = start + (changes + 1) * CHANGE_EVERY_MS;
            // An index frame between two documents (a "Server busy" answer that asks again) has no link.
            if (await clickIndexLink(gui.page, changes % 2 === 0 ? WEB_INTERFACE : FM_OUTPUT)) {
                clicked += 1;
            }
            changes += 1;
            await sleep(Math.max(0, due - Date.now()));
            // What the change showed, just before the next one.
            const state = await framesetState(gui.page);
            if (state !== null && (state.right.replies === -2 || /no longer active/i.test(state.left.text + state.right.text))) {
                ended.push(`change ${changes}: ${JSON.stringify(state)}`);
                break;  // the GUI has no page left to change to
            }
        }
        const loads = (await loader.evaluate(() => window.loads)) - loadsBefore;
        const seconds = (Date.now() - start) / 1000;
        console.log(`${clicked} of ${changes} changes clicked in ${seconds} s beside ${loads} start pages loaded by the other site ` +
                    `(${Math.round(loads / seconds)} a second)`);
        check((loads > 13 * changes && clicked >= changes / 2) || ended.length > 0,
              `${clicked} of ${changes} changes were clicked beside ${loads} start pages loaded by the other site, ` +
              "which tells nothing");
        check(ended.length === 0, `a change ended the GUI's session: ${ended.join(" | ")}`);
        check(gone.length === 0, `the GUI's frames were told ${gone.length} times that a session is gone: ` +
                                 gone.slice(0, 5).join(" "));
        check(await waitFor(async () => {
            const state = await framesetState(gui.page);
            return showsLive(state, FM_OUTPUT) || showsLive(state, WEB_INTERFACE);
        }, 60000),
              `after the changes the GUI does not show its page live: ${JSON.stringify(await framesetState(gui.page))}`);
        await loader.close();
    }, async () => {
        site.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "page changes browser test passed");
