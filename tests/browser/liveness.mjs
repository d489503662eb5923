// The GUIs tell a stopped decoder and a lost sound card from a working one, and come back by themselves.
//
// Run at the end of the single-page GUI's browser test, on its dashboard page: the JACK server is killed
// (the card tile must leave "Playing the stream" and say the card is lost) and started again (the tile
// comes back); the decoder is frozen, then stopped (within 3 s of its web server going away the header says
// the connection is lost and no tile, lamp or display shows a last value; the classic frames show a bar
// and grey their widgets), then started again (the page opens a new session and goes on without a reload;
// the classic frameset loads itself anew).

import net from "node:net";
import path from "node:path";
import { check, showDecoderOutput, sleep, waitFor } from "./support.mjs";

// Within this long of the server going away the page must say so.
const LOST_WITHIN_MS = 3000;

const tile = (n) => `[data-section="Stream"] .sx-tile:nth-of-type(${n})`;

// What the dashboard shows of the connection: the header, both tiles, and whether anything still looks live.
function dashboard() {
    const tiles = [...document.querySelectorAll('[data-section="Stream"] .sx-tile')];
    return {
        header: document.querySelector(".sx-connection")?.textContent || "",
        tiles: tiles.map((t) => ({ state: t.dataset.state, text: t.querySelector(".sx-tile-value")?.textContent || "",
                                   lit: t.querySelector(".sx-lamp-on, .sx-lamp-bad") !== null })),
        litLamps: document.querySelectorAll(".sx-lamp-on").length,
        shownDisplays: [...document.querySelectorAll("figure.sx-display")]
            .filter((f) => getComputedStyle(f.querySelector("canvas")).visibility !== "hidden").length,
        key: window.SonmarixLink.state.key,
        sessions: window.SonmarixLink.state.sessions,
        replies: window.SonmarixLink.state.replies,
    };
}

const looksLost = (d) => /connection lost/i.test(d.header) && d.tiles.length === 2 &&
    d.tiles.every((t) => t.state === "-1" && t.text === "No connection" && !t.lit) && d.litLamps === 0 && d.shownDisplays === 0;

// True while a TCP connection to the port is taken.
function answers(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port });
        socket.setTimeout(500);
        socket.on("connect", () => { socket.destroy(); resolve(true); });
        socket.on("timeout", () => { socket.destroy(); resolve(false); });
        socket.on("error", () => resolve(false));
    });
}

// Waits until the page looks lost; the time is counted from when the web server stopped taking
// connections (or from `since` for a server that still takes them but does not answer).
async function lostWithin(page, what, port, since) {
    let gone = since;
    const limit = Date.now() + 30000;
    while (Date.now() < limit) {
        if (gone === null && !(await answers(port))) {
            gone = Date.now();
        }
        const d = await page.evaluate(dashboard);
        if (gone !== null && looksLost(d)) {
            const ms = Date.now() - gone;
            console.log(`${what}: the dashboard said so ${ms} ms after the server went away`);
            return check(ms <= LOST_WITHIN_MS + 250, `${what}: the dashboard took ${ms} ms to show the lost connection`);
        }
        if (gone !== null && Date.now() - gone > LOST_WITHIN_MS + 2000) {
            return check(false, `${what}: the dashboard still shows ${JSON.stringify(d)}`);
        }
        await sleep(100);
    }
    return check(false, `${what}: the web server kept taking connections`);
}

// Playing the stream, or silence while no stream arrives.
const playing = (t) => t !== null && (t.state === "1" || t.state === "2");

async function cardTile(page) {
    return page.evaluate((selector) => {
        const t = document.querySelector(selector);
        return t ? { state: t.dataset.state, text: t.querySelector(".sx-tile-value")?.textContent || "" } : null;
    }, tile(2));
}

// ctx: page (the dashboard), browser, base, webPort, decoder, startDecoder(), jack, startJack(), artifactDir, and
// home, the decoder's folder.
// Returns the decoder and JACK server that run at the end, for the test's own teardown.
export async function checkLiveness(ctx) {
    let { decoder, jack } = ctx;
    const { page, base, webPort, artifactDir } = ctx;
    await page.goto(`${base}/`, { waitUntil: "load" });
    await page.waitForSelector(`${tile(2)}`, { timeout: 60000 });
    // The test before moved the stream to a port the decoder cannot take: the stream tile says "No packets".
    check(await waitFor(async () => (await page.evaluate(dashboard)).tiles[0]?.state === "2", 20000),
          `before the faults the stream tile does not say "No packets": ${JSON.stringify(await page.evaluate(dashboard))}`);
    // A loaded machine can keep the sound library from listing the JACK card for a long while.
    const cardPlays = await waitFor(async () => playing(await cardTile(page)), 120000, 500);
    check(!jack || cardPlays, `the card never played (${JSON.stringify(await cardTile(page))}), so its loss cannot be tried`);

    // --- the sound server dies and comes back ---
    if (jack && cardPlays) {
        jack.kill("SIGKILL");
        await jack.exited;
        const lostCard = await waitFor(async () => (await cardTile(page))?.text === "Sound card lost", 20000, 250);
        check(lostCard, `the card tile does not say the card is lost after its sound server was killed: ${JSON.stringify(await cardTile(page))}`);
        await page.screenshot({ path: path.join(artifactDir, "modern_card_lost.png") });
        jack = await ctx.startJack();
        check(jack !== null, "the JACK server did not start again");
        if (jack) {
            check(await waitFor(async () => playing(await cardTile(page)), 60000, 500),
                  `the card tile did not come back to playing: ${JSON.stringify(await cardTile(page))}`);
        }
    }

    // The classic frames, with a settings page in the right frame, beside the dashboard.
    const classic = await ctx.browser.newPage();
    await classic.goto(`${base}/st`, { waitUntil: "load" });
    const frame = (name) => classic.frames().find((f) => f.name() === name);
    await waitFor(async () => !!frame("left") && (await frame("left").$('a[href*="/left/"]')) !== null, 60000);
    // The last page of the index is a page of settings (the first ones are headings without widgets).
    await (await frame("left").$$('a[href*="/left/"]')).pop().click();
    const classicLive = () => waitFor(async () => {
        try {
            return await frame("right").evaluate(() => typeof SonmarixGui !== "undefined" && SonmarixGui.state.replies >= 2);
        } catch {
            return false;
        }
    }, 60000);
    check(await classicLive(), "the classic settings frame got no update replies");
    const classicBar = async () => {
        try {
            return await frame("right").evaluate(() => {
                const widget = document.querySelector(".oldstyle, canvas");
                return document.getElementById("connection_lost") !== null &&
                    (widget === null || Number(getComputedStyle(widget).opacity) < 1);
            });
        } catch {
            return false;
        }
    };

    // --- the decoder stops answering: frozen, then thawed ---
    await page.evaluate(() => { window.sonmarixSamePage = true; });
    await classic.evaluate(() => { window.sonmarixSamePage = true; });
    const firstKey = (await page.evaluate(dashboard)).key;
    decoder.kill("SIGSTOP");
    const frozenAt = Date.now();
    await lostWithin(page, "decoder frozen", webPort, frozenAt);
    decoder.kill("SIGCONT");
    check(await waitFor(async () => /^Live/.test((await page.evaluate(dashboard)).header), 15000),
          `after the decoder was thawed the header shows "${(await page.evaluate(dashboard)).header}"`);
    check((await page.evaluate(dashboard)).key === firstKey, "a decoder that only paused cost the page its session");

    // --- the decoder stops and starts again ---
    decoder.kill("SIGTERM");
    await lostWithin(page, "decoder stopped", webPort, null);
    check(await waitFor(classicBar, LOST_WITHIN_MS), "the classic frame does not show that the decoder does not answer");
    await sleep(1000);
    check(looksLost(await page.evaluate(dashboard)), "the lost state did not last while the decoder was away");
    await page.screenshot({ path: path.join(artifactDir, "modern_connection_lost.png") });
    const code = await decoder.exited;
    // Its output now, before the decoder started next writes after it.
    if (!check(code === 0, `the decoder did not end cleanly after it was frozen and thawed: status ${decoder.exitCode}, ` +
                           `signal ${decoder.signalCode}`)) {
        showDecoderOutput(ctx.home);
    }

    decoder = ctx.startDecoder();
    const back = await waitFor(async () => {
        const d = await page.evaluate(dashboard);
        return /^Live/.test(d.header) && d.key !== firstKey && d.tiles[0].state === "0";
    }, 60000, 250);
    const d = await page.evaluate(dashboard);
    check(back, `the dashboard did not come back by itself after the decoder started again: ${JSON.stringify(d)}`);
    check(d.sessions === 2, `the dashboard opened ${d.sessions} sessions; 2 expected`);
    check(await page.evaluate(() => window.sonmarixSamePage === true), "the dashboard was reloaded");
    check(await waitFor(async () => await classic.evaluate(() => window.sonmarixSamePage !== true).catch(() => false) &&
                                    !!frame("left") && !(await classicBar()), 30000),
          "the classic frameset did not load itself anew with a new session");
    await classic.close();
    return { decoder, jack };
}
