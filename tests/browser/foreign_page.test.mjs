// A page of another site can neither frame the GUIs, nor read the widget table, nor keep the GUI's
// WebSocket out with plain requests that carry the handshake's header text.
//
// Starts sonmarix-decoder with its own HOME and serves the foreign page from a second web server of the
// test's own, on another port and another host name ("attacker.test"). Headless Chromium resolves the
// machine's own name and attacker.test to the loopback address (--host-resolver-rules), so that it reaches
// the decoder by its name as a station does (and by a second loopback address, as by a LAN address); for
// such plain http:// addresses the browser sends neither Origin nor Sec-Fetch-Site with a frame, a script
// or a no-cors fetch.
//   - Frames: the foreign page lays the single-page GUI in an almost transparent frame and clicks where
//     the delay's "+" and then "Yes, change it" are; the delay stays. Its frame of the classic GUI loads
//     none of the classic frames, while the classic GUI opened by itself still shows its own.
//   - The widget table: loaded as a script by the foreign page it is refused (403), and the page gets
//     neither the session key nor any widget; both GUIs, which fetch it with the header the server asks
//     for, start by the name and by the address.
//   - WebSocket: the foreign page keeps no-cors fetches with "Accept: Sec-WebSocket-Key x" going to the
//     decoder's every name; the GUI opened meanwhile gets its WebSocket.
//
// usage: node foreign_page.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
    check, decoderHome, fetchJson, finishDecoder, foreignSite, guiConnected, inBrowser, requireBrowser, runTest, sleep,
    startDecoder, waitFor, webServerAnswers,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node foreign_page.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const DELAY_ID = 4648;
const OWN_NAME = os.hostname().toLowerCase();
const ATTACKER_NAME = "attacker.test";
const VIEWPORT = { width: 1000, height: 800 };

// The delay as the JSON interface reads it (a read needs no header).
async function delay(base) {
    const reply = await fetchJson(`${base}/json-1/${encodeURIComponent(JSON.stringify({ [DELAY_ID]: {} }))}`);
    return reply?.[String(DELAY_ID)]?.value ?? null;
}

const page = (body) => `<!DOCTYPE html><html><head><title>A page of another site</title></head>` +
    `<body style="margin:0">${body}</body></html>`;

// A frame of `url` over the whole page, all but invisible: the operator sees the foreign page only.
const framingPage = (url) => page(`<p style="position:absolute;top:300px">Win a prize: click twice here</p>` +
    `<iframe src="${url}" style="position:absolute;left:0;top:0;width:${VIEWPORT.width}px;` +
    `height:${VIEWPORT.height}px;border:0;opacity:0.01"></iframe>`);

// The widget table loaded as a script, as any page can load a script of another site.
const scriptPage = (url) => page(`<script>
    window.outcome = "pending";
    const s = document.createElement("script");
    s.src = ${JSON.stringify(url)};
    s.onload = () => { window.outcome = "loaded"; };
    s.onerror = () => { window.outcome = "refused"; };
    document.head.appendChild(s);
</script>`);

// No-cors fetches that a page may send anywhere, each with the handshake's header name in its Accept
// value, kept going: every one that ends is sent again.
const floodPage = (urls) => page(`<script>
    window.sent = 0;
    const urls = ${JSON.stringify(urls)};
    const one = (url) => {
        window.sent += 1;
        fetch(url + "?" + window.sent, { mode: "no-cors", headers: { Accept: "Sec-WebSocket-Key x" } })
            .catch(() => null).then(() => setTimeout(() => one(url), 20));
    };
    for (const url of urls) {
        for (let i = 0; i < 8; i++) {
            one(url);
        }
    }
</script>`);

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-foreign-page-", artifactDir);
    fs.writeFileSync(settingsFile,
        `[Ardune Sonmarix Decoder]\nArdune Sonmarix Port=${streamPort}\nDelay=0.5\n` +
        `[Web interface]\nEnable web interface=1\nPort=${webPort}\nWhitelist=127.0.0.0/8\n`, { mode: 0o600 });
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const byAddress = `http://127.0.0.2:${webPort}`;

    const attacker = await foreignSite(ATTACKER_NAME);
    const foreignPage = (name, body) => attacker.page(name, body);

    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/st`))) {
            return;
        }
        const browser = await launch([OWN_NAME, ATTACKER_NAME]);

        // --- frames ---
        // Where the delay's "+" and the question's "Yes, change it" are on the GUI's own page of this size.
        const spots = {};
        {
            const context = await browser.newContext({ viewport: VIEWPORT });
            const gui = await context.newPage();
            await gui.goto(`${byName}/`, { waitUntil: "load" });
            const plus = gui.locator(`.sx-slider:has(#w${DELAY_ID}) button`, { hasText: "+" });
            const yes = gui.locator(".sx-dialog button", { hasText: "Yes, change it" });
            // The spots are read while the page has its connection: without it the delay's controls are not
            // there.
            await waitFor(async () => {
                if (!(await guiConnected(gui))) {
                    return false;
                }
                spots.plus = await plus.boundingBox({ timeout: 1000 }).catch(() => null);
                if (!spots.plus) {
                    return false;
                }
                await plus.click({ timeout: 1000 }).catch(() => null);
                await yes.waitFor({ timeout: 5000 }).catch(() => null);
                spots.yes = await yes.boundingBox({ timeout: 1000 }).catch(() => null);
                await gui.keyboard.press("Escape");
                return spots.yes !== null;
            }, 60000, 250);
            if (!spots.plus || !spots.yes) {
                // What the page got to, for the failure below.
                spots.page = await gui.evaluate(() => ({
                    failure: document.getElementById("boot-failure")?.textContent || null,
                    link: window.SonmarixLink ? { ...window.SonmarixLink.state } : null,
                })).catch((e) => e.message);
                await gui.screenshot({ path: path.join(artifactDir, "foreign_page_gui.png") }).catch(() => null);
            }
            await context.close();
        }
        if (check(spots.plus && spots.yes, `the GUI's delay "+" or its question was not found: ${JSON.stringify(spots)}`)) {
            const before = await delay(local);
            const context = await browser.newContext({ viewport: VIEWPORT });
            const foreign = await context.newPage();
            await foreign.goto(foreignPage("frame-gui", framingPage(`${byName}/`)), { waitUntil: "load" });
            // Time for a framed GUI to start, were it shown.
            await sleep(4000);
            const centre = (box) => [box.x + box.width / 2, box.y + box.height / 2];
            await foreign.mouse.click(...centre(spots.plus));
            await sleep(1000);
            await foreign.mouse.click(...centre(spots.yes));
            await sleep(1500);
            const after = await delay(local);
            check(before !== null && after === before,
                  `clicks on the foreign page's frame of the GUI moved the delay from ${before} to ${after}`);
            const shown = await Promise.all(foreign.frames().filter((f) => f !== foreign.mainFrame()).map((f) =>
                f.evaluate(() => document.querySelector("#app, .sx-slider") !== null).catch(() => false)));
            check(!shown.includes(true), "the GUI was shown in the foreign page's frame");
            await context.close();
        }
        {
            const context = await browser.newContext({ viewport: VIEWPORT });
            const foreign = await context.newPage();
            await foreign.goto(foreignPage("frame-classic", framingPage(`${byName}/st`)), { waitUntil: "load" });
            await sleep(3000);
            const classicFrames = foreign.frames().filter((f) => /\/(left|empty|right)\//.test(f.url()));
            check(classicFrames.length === 0,
                  `the foreign page's frame of /st loaded the classic frames ${classicFrames.map((f) => f.url()).join(", ")}`);
            // The classic GUI by itself keeps its own frames.
            const own = await context.newPage();
            await own.goto(`${byName}/st`, { waitUntil: "load" });
            const left = await waitFor(async () => {
                const frame = own.frames().find((f) => f.url().startsWith(`${byName}/left/`));
                return frame !== undefined && await frame.evaluate(() => document.links.length > 3).catch(() => false);
            }, 15000);
            check(left, "the classic GUI's own page tree frame did not load");
            await context.close();
        }

        // --- the widget table ---
        for (const [index, base] of [byName, byAddress].entries()) {
            const context = await browser.newContext();
            const foreign = await context.newPage();
            const statuses = [];
            foreign.on("response", (response) => {
                if (response.url().startsWith(`${base}/objects.js`)) {
                    statuses.push(response.status());
                }
            });
            await foreign.goto(foreignPage(`script-${index}`, scriptPage(`${base}/objects.js`)),
                               { waitUntil: "load" });
            await waitFor(() => foreign.evaluate(() => window.outcome !== "pending"), 5000, 100);
            const got = await foreign.evaluate(() => ({
                outcome: window.outcome, key: typeof window.GUI_INDEX, widgets: typeof window.WIDGET,
            }));
            check(got.outcome === "refused" && got.key === "undefined" && got.widgets === "undefined",
                  `${base}: the foreign page's script of /objects.js gave ${JSON.stringify(got)}`);
            check(statuses.length > 0 && statuses.every((s) => s === 403),
                  `${base}: /objects.js for the foreign page answered ${statuses.join(", ")}`);
            await context.close();
        }

        // --- the WebSocket, while a foreign page floods the decoder with the handshake's header text ---
        {
            const floodContext = await browser.newContext();
            const foreign = await floodContext.newPage();
            const targets = [byName, byAddress, `http://127.0.0.3:${webPort}`].map((b) => `${b}/st`);
            await foreign.goto(foreignPage("flood", floodPage(targets)), { waitUntil: "load" });
            check(await waitFor(() => foreign.evaluate(() => window.sent >= 24), 5000, 100),
                  "the foreign page sent no fetches");
            await sleep(1000);
            for (const base of [byName, byAddress]) {
                const context = await browser.newContext();
                const gui = await context.newPage();
                await gui.goto(`${base}/`, { waitUntil: "load" });
                const started = await waitFor(() => gui.evaluate(() => window.SonmarixLink !== undefined &&
                    window.SonmarixLink.state.replies >= 2).catch(() => false), 20000);
                const transport = await gui.evaluate(() => window.SonmarixLink && window.SonmarixLink.state.transport)
                    .catch(() => null);
                check(started && transport === "websocket",
                      `${base}: during the flood the GUI ${started ? "ran" : "did not start"} over "${transport}"`);
                // A socket opened now is taken as well.
                const opened = await gui.evaluate(() => new Promise((resolve) => {
                    const socket = new WebSocket(`ws://${location.host}/websocket`);
                    socket.onopen = () => { socket.close(); resolve("open"); };
                    socket.onerror = () => resolve("error");
                    setTimeout(() => resolve("time-out"), 5000);
                }));
                check(opened === "open", `${base}: a WebSocket opened during the flood: ${opened}`);
                await context.close();
            }
            const sent = await foreign.evaluate(() => window.sent);
            console.log(`the foreign page sent ${sent} fetches`);
            await floodContext.close();
        }
    }, async () => {
        attacker.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "foreign page browser test passed");
