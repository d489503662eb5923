// A page of another site that loads every route which opens a GUI session as images ends no GUI that is
// open, visible or in a background tab.
//
// Starts sonmarix-decoder with its own HOME and serves the foreign page from a second web server of the
// test's own ("attacker.test"). Headless Chromium resolves the machine's own name and attacker.test to the
// loopback address (--host-resolver-rules), so that it reaches the decoder by its name as a station does:
// for such a plain http:// name the browser sends neither Origin nor Sec-Fetch-* with an image load, and
// nothing tells the decoder that the loads come from another site.
//
// Both GUIs are opened twice by the name: once as a visible tab polls (about every 200 ms), once as a
// background tab does, whose timers the browser wakes about once a second (headless Chromium keeps every
// tab visible, so the test slows the timers of those pages itself). Then the foreign page loads "/st",
// "/right/", "/right/?0" and "/right/11030,0" as images, 30 a second for 20 s and then 100 a second for
// 10 s. After each phase every GUI still has its first session and goes on getting update replies.
//
// usage: node session_eviction.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import os from "node:os";
import path from "node:path";
import {
    check, decoderHome, finishDecoder, foreignSite, inBrowser, requireBrowser, runTest, sleep, startDecoder, waitFor,
    webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node session_eviction.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const ATTACKER_NAME = "attacker.test";
const PHASES = [{ perSecond: 30, seconds: 20 }, { perSecond: 100, seconds: 10 }];

// A background tab's timers: the browser runs them at most about once a second.
const backgroundTimers = () => {
    const later = window.setTimeout.bind(window);
    const every = window.setInterval.bind(window);
    window.setTimeout = (f, ms, ...rest) => later(f, Math.max(1000, Number(ms) || 0), ...rest);
    window.setInterval = (f, ms, ...rest) => every(f, Math.max(1000, Number(ms) || 0), ...rest);
};

// Image loads of the routes, `perSecond` in all, spread over ten ticks a second. A route with room for it
// gets a number of its own at each load, so that no load is taken from the browser's cache.
const foreignPage = (routes) => `<!DOCTYPE html><html><head><title>A page of another site</title></head><body>
<p>Nothing to see here</p><script>
    window.sent = 0;
    const routes = ${JSON.stringify(routes)};
    let timer = null;
    window.loadAt = (perSecond) => {
        clearInterval(timer);
        timer = setInterval(() => {
            for (let i = 0; i < perSecond / 10; i++) {
                const route = routes[window.sent % routes.length];
                new Image().src = route.includes("?") || route.includes(",") ? route + "&" + window.sent : route;
                window.sent += 1;
            }
        }, 100);
    };
</script></body></html>`;

// The single-page GUI's session and progress; the classic frames' (through their settings frame).
const modernState = (page) => page.evaluate(() => {
    const s = window.SonmarixLink?.state;
    return s ? { key: s.key, sessions: s.sessions, expired: s.expired, replies: s.replies,
                 ended: /Session ended/.test(document.body.textContent) } : null;
}).catch(() => null);

async function classicState(page) {
    const right = page.frames().find((f) => f.name() === "right");
    const same = await page.evaluate(() => window.sonmarixSamePage === true).catch(() => false);
    const s = right ? await right.evaluate(() => typeof SonmarixGui === "undefined" ? null : {
        expired: SonmarixGui.state.expired, replies: SonmarixGui.state.replies,
        ended: document.getElementById("session_expired") !== null,
    }).catch(() => null) : null;
    return s ? { ...s, same } : null;
}

async function openModern(context, base, background) {
    const page = await context.newPage();
    if (background) {
        await page.addInitScript(backgroundTimers);
    }
    await page.goto(`${base}/`, { waitUntil: "load" });
    const started = await waitFor(async () => (await modernState(page))?.replies >= 2, 60000);
    check(started, `the single-page GUI${background ? " (background)" : ""} did not start`);
    return { name: `single-page GUI${background ? " (background)" : ""}`, page, state: modernState };
}

async function openClassic(context, base, background) {
    const page = await context.newPage();
    if (background) {
        await page.addInitScript(backgroundTimers);
    }
    await page.goto(`${base}/st`, { waitUntil: "load" });
    const left = () => page.frames().find((f) => f.name() === "left");
    await waitFor(async () => !!left() && (await left().$('a[href*="/left/"]')) !== null, 60000);
    // The last page of the index is a page of settings: its frame keeps asking for updates.
    const links = left() ? await left().$$('a[href*="/left/"]') : [];
    if (links.length > 0) {
        await links.pop().click();
    }
    await page.evaluate(() => { window.sonmarixSamePage = true; });
    const started = await waitFor(async () => (await classicState(page))?.replies >= 2, 60000);
    check(started, `the classic GUI${background ? " (background)" : ""} did not start`);
    return { name: `classic GUI${background ? " (background)" : ""}`, page, state: classicState };
}

const live = (gui, before, now) => now !== null && !now.expired && !now.ended && now.replies > before.replies &&
    (gui.name.startsWith("classic") ? now.same : now.key === before.key && now.sessions === 1);

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-session-eviction-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const attacker = await foreignSite(ATTACKER_NAME);
    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/st`))) {
            return;
        }
        const browser = await launch([OWN_NAME, ATTACKER_NAME]);
        const context = await browser.newContext();
        const guis = [];
        for (const background of [false, true]) {
            guis.push(await openModern(context, byName, background));
            guis.push(await openClassic(context, byName, background));
        }
        if (guis.some((g) => g === null)) {
            return;
        }
        let states = await Promise.all(guis.map((g) => g.state(g.page)));
        if (!check(states.every((s) => s !== null), `a GUI did not start: ${JSON.stringify(states)}`)) {
            return;
        }

        const routes = ["/st", "/right/", "/right/?0", "/right/11030,0"].map((r) => `${byName}${r}`);
        const foreign = await context.newPage();
        await foreign.goto(attacker.page("images", foreignPage(routes)), { waitUntil: "load" });
        for (const phase of PHASES) {
            await foreign.evaluate((n) => window.loadAt(n), phase.perSecond);
            await sleep(phase.seconds * 1000);
            const now = await Promise.all(guis.map((g) => g.state(g.page)));
            const sent = await foreign.evaluate(() => window.sent);
            console.log(`after ${phase.seconds} s at ${phase.perSecond} loads a second (${sent} in all): ` +
                        guis.map((g, i) => `${g.name} ${JSON.stringify(now[i])}`).join("; "));
            guis.forEach((g, i) => check(live(g, states[i], now[i]),
                `at ${phase.perSecond} loads a second the ${g.name} is no longer live: ` +
                `${JSON.stringify(states[i])} -> ${JSON.stringify(now[i])}`));
            states = now;
        }
        await foreign.evaluate(() => window.loadAt(0));
    }, async () => {
        attacker.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "session eviction browser test passed");
